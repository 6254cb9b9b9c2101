// The main window: pick or type a gateway, connect, disconnect, and follow
// the tunnel's state in the status line and the tray icon's tip.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <cstdint>

class DeviceList;
struct TunnelInfo;
class TunnelApi;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

struct ServerAddress {
    QString host;
    uint16_t port = 8888;
};

class CMainDlg : public QDialog {
    Q_OBJECT
public:
    CMainDlg(DeviceList &devices, TunnelApi &tunnel, ServerAddress server, QWidget *parent = nullptr);
    ~CMainDlg() override;

    QString tray_tip() const;
    bool connecting() const { return connecting_; }
    int last_state() const { return last_state_; }
    QTimer *status_timer() const { return timer_; }

    void fill_selection_box();
    // Whether minimising may hide the window (a tray icon can bring it back).
    void assume_tray(bool available);

public slots:
    void on_status_poll();
    void reject() override;

protected:
    void changeEvent(QEvent *event) override;

private slots:
    void on_connect_button();
    void on_selection_changed(int index);
    void on_device_list();
    void on_option_clicked();
    void on_autostart_clicked();
    void on_tray_activated(int reason);

private:
    void settings_load();
    void settings_save();
    void start_connect();
    void show_connected(const TunnelInfo &info);
    void show_failure(int s);
    void disconnect_tunnel(const QString &message = QString());
    void set_tip(const QString &tip);
    bool tray_usable() const;

    DeviceList &devices_;
    TunnelApi &tunnel_;
    ServerAddress server_;
    bool connecting_ = false;
    int last_state_ = 0;
    bool tray_available_ = false;
    QIcon icon_;
    QString tip_;

    QComboBox *select_;
    QPushButton *devices_button_;
    QLineEdit *sn_;
    QLineEdit *user_;
    QLineEdit *password_;
    QCheckBox *remember_;
    QCheckBox *auto_connect_;
    QCheckBox *start_on_boot_;
    QCheckBox *global_route_;
    QPushButton *connect_;
    QLineEdit *status_;
    QSystemTrayIcon *tray_;
    QTimer *timer_;
};

// Fixed texts of the window.
QString failure_message(int state);
