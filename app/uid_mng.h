// "Device List": the saved gateways with check marks; New, Delete, Import,
// Export. Every change is saved at once.
#pragma once

#include <QDialog>

class DeviceList;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class CUidMng : public QDialog {
    Q_OBJECT
public:
    explicit CUidMng(DeviceList &devices, QWidget *parent = nullptr);

    QTreeWidget *list() const { return list_; }
    void fill_list();

private slots:
    void on_row_clicked(QTreeWidgetItem *item);
    void on_new();
    void on_delete();
    void on_import();
    void on_export();

private:
    DeviceList &devices_;
    QTreeWidget *list_;
    QPushButton *new_;
    QPushButton *delete_;
    QPushButton *import_;
    QPushButton *export_;
};
