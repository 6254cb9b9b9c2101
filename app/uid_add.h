// "New Device": asks for one new saved gateway and adds it to the list.
#pragma once

#include <QDialog>

class DeviceList;
class QLineEdit;
class QPushButton;

class CUidAdd : public QDialog {
    Q_OBJECT
public:
    explicit CUidAdd(DeviceList &devices, QWidget *parent = nullptr);

private slots:
    void on_add();

private:
    DeviceList &devices_;
    QLineEdit *name_;
    QLineEdit *sn_;
    QLineEdit *user_;
    QLineEdit *password_;
    QPushButton *add_;
    QPushButton *cancel_;
};
