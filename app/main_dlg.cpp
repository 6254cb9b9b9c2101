// The main window (template 138): input checks, connect and disconnect, the
// 200 ms status poll, the tray icon and its tips.
#include "main_dlg.h"

#include "autostart.h"
#include "device_list.h"
#include "dialog_units.h"
#include "settings_store.h"
#include "tunnel_api.h"
#include "ui_hooks.h"
#include "uid_mng.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <climits>
#include <cstring>

namespace {
// Interval of the status timer, which runs only from start_connect until disconnect_tunnel.
constexpr int STATUS_POLL_MS = 200;
// A positive state whose details could not be read is shown as a failure
// but not remembered, so the next poll tries the details again.
constexpr int STATE_UNREAD = INT_MIN;

const char *const TIP_IDLE = "PELVO\n";
const char *const TIP_CONNECTING = "PELVO\nConnecting......\n";
// Shown both when tunnel start and tunnel connect return -1.
const char *const NO_TAP = "Unable to open tap-windows driver!";

// Labels get id 0 and so no object name; their text is right-aligned against the field beside
// them.
QLabel *label(QWidget *parent, const DialogUnits &du, const char *text, int x, int y, int w, int h)
{
    auto *l = new QLabel(QLatin1String(text), parent);
    l->setAlignment(Qt::AlignRight | Qt::AlignTop);
    place(l, du, 0, x, y, w, h);
    return l;
}

// Every check box shares the same x, width and height, so only y and the id differ.
QCheckBox *check(QWidget *parent, const DialogUnits &du, const char *text, int id, int y)
{
    auto *c = new QCheckBox(QLatin1String(text), parent);
    place(c, du, id, 34, y, 96, 10);
    return c;
}

// A tunnel text field, which need not end in a zero.
QString field(const char *text, size_t size)
{
    // strnlen stops at the buffer size, so a buffer that is full to the last byte still decodes
    // correctly.
    return QString::fromLocal8Bit(text, static_cast<qsizetype>(strnlen(text, size)));
}
}  // namespace

// Any state not listed gives the generic text, including -2, -5 and -7. It is also the text used
// for a positive state whose details could not be read.
QString failure_message(int state)
{
    switch (state) {
    case -1: return QStringLiteral("Device offline! Waiting for reconnection!");
    case -3: return QStringLiteral("Connection timeout! Waiting for reconnection!");
    case -4: return QStringLiteral("Connection closed by remote peer!");
    case -6: return QStringLiteral("Server did not respond! ");
    case -8: return QStringLiteral("Remote peer did not respond! ");
    case -9: return QStringLiteral("Connection limit by remote peer! ");
    case -10: return QStringLiteral("Username or password incorrect!");
    case -11: return QStringLiteral("Not allow duplicate connection!");
    default: return QStringLiteral("Connection failed!");
    }
}

// The order matters. fill_selection_box preselects from the serial number that settings_load puts
// in sn_, and auto-connect runs last, once fields, tray and tunnel are ready.
CMainDlg::CMainDlg(DeviceList &devices, TunnelApi &tunnel, ServerAddress server, QWidget *parent)
    : QDialog(parent), devices_(devices), tunnel_(tunnel), server_(std::move(server)),
      icon_(QStringLiteral(":/pelvo.png"))
{
    setWindowTitle(QStringLiteral("PELVO V2.2.1"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(icon_);
    // The client area is 161 by 188 dialog units at 9 points, and every place call below uses
    // these same units.
    const DialogUnits du = apply_template(this, 9, 161, 188);

    label(this, du, "Select:", 11, 9, 41, 8);
    select_ = new QComboBox(this);
    // The template's 95 units are the dropped-down height; closed, the box is
    // one line like the button beside it.
    place(select_, du, 1014, 56, 8, 81, 12);
    // Fits the 83 units left below the closed box in 10-unit items. For example, with base_y 15,
    // du.y(83) is 156 and du.y(10) is 19, giving 8 items.
    select_->setMaxVisibleItems(std::max(1, du.y(95 - 12) / std::max(1, du.y(10))));
    devices_button_ = new QPushButton(QStringLiteral("..."), this);
    place(devices_button_, du, 1013, 140, 8, 16, 12);
    // Without this, the focused button would take Enter away from Connect.
    devices_button_->setAutoDefault(false);

    label(this, du, "Device's SN:", 4, 27, 48, 8);
    sn_ = new QLineEdit(this);
    place(sn_, du, 1000, 56, 26, 80, 12);
    label(this, du, "Username:", 5, 47, 47, 8);
    user_ = new QLineEdit(this);
    place(user_, du, 1001, 56, 45, 80, 12);
    label(this, du, "Password:", 5, 67, 47, 8);
    password_ = new QLineEdit(this);
    password_->setEchoMode(QLineEdit::Password);
    place(password_, du, 1002, 56, 65, 80, 12);
    // What a saved entry and the tunnel can hold; longer input is not typed
    // rather than cut later.
    for (QLineEdit *e : {sn_, user_, password_})
        e->setMaxLength(DeviceEntry::FIELD_LEN);

    remember_ = check(this, du, "Remember Password", 1003, 88);
    auto_connect_ = check(this, du, "Auto Connect", 1004, 104);
    start_on_boot_ = check(this, du, "Start on boot", 1009, 120);
    global_route_ = check(this, du, "Global Route(Be careful)", 1008, 136);

    connect_ = new QPushButton(QStringLiteral("Connect"), this);
    place(connect_, du, 1, 55, 157, 50, 14);
    connect_->setDefault(true);

    status_ = new QLineEdit(this);
    status_->setReadOnly(true);
    status_->setAlignment(Qt::AlignCenter);
    status_->setFocusPolicy(Qt::TabFocus);
    // Giving the read-only line the window colour makes it look like a status bar rather than an
    // input.
    QPalette pal = status_->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::Window));
    status_->setPalette(pal);
    place(status_, du, 1007, 0, 176, 161, 12);

    QWidget *order[] = {select_, devices_button_, sn_, user_, password_, remember_,
                        auto_connect_, start_on_boot_, global_route_, connect_, status_};
    // Links each widget to the next, from the selection box to the status line.
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);

    timer_ = new QTimer(this);
    timer_->setInterval(STATUS_POLL_MS);

    connect(connect_, &QPushButton::clicked, this, &CMainDlg::on_connect_button);
    connect(timer_, &QTimer::timeout, this, &CMainDlg::on_status_poll);
    // activated fires only for user choices, so rebuilding the box in code never overwrites the
    // typed fields.
    connect(select_, qOverload<int>(&QComboBox::activated), this, &CMainDlg::on_selection_changed);
    connect(devices_button_, &QPushButton::clicked, this, &CMainDlg::on_device_list);
    // These three are stored at once; start_on_boot_ has its own handler because it lives in the
    // autostart entry, not the settings.
    for (QCheckBox *c : {remember_, auto_connect_, global_route_})
        connect(c, &QCheckBox::clicked, this, &CMainDlg::on_option_clicked);
    connect(start_on_boot_, &QCheckBox::clicked, this, &CMainDlg::on_autostart_clicked);

    settings_load();

    tray_ = new QSystemTrayIcon(icon_, this);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) { on_tray_activated(r); });
    set_tip(QLatin1String(TIP_IDLE));
    // Availability is read once here. It decides whether minimising and connecting may hide the
    // window.
    tray_available_ = QSystemTrayIcon::isSystemTrayAvailable();
    if (tray_available_)
        tray_->show();

    fill_selection_box();

    // A -1 here only warns; the window still opens.
    if (tunnel_.start(server_.host.toLocal8Bit().constData(), server_.port) == -1)
        message_box(this, QLatin1String(NO_TAP));

    // Both boxes must be checked. on_connect_button still rejects empty fields.
    if (remember_->isChecked() && auto_connect_->isChecked())
        on_connect_button();
}

// The timer stops first so that no poll runs during shutdown. disconnect is called only while a
// connection was started.
CMainDlg::~CMainDlg()
{
    timer_->stop();
    if (connecting_)
        tunnel_.disconnect();
    tunnel_.shutdown();
    tray_->hide();
}

QString CMainDlg::tray_tip() const
{
    return tip_;
}

void CMainDlg::set_tip(const QString &tip)
{
    tip_ = tip;
    // tip_ keeps the text so tray_tip can return it without asking the tray.
    tray_->setToolTip(tip);
}

bool CMainDlg::tray_usable() const
{
    return tray_available_;
}

void CMainDlg::assume_tray(bool available)
{
    // Replaces the value detected at construction, and with it the hide behaviour.
    tray_available_ = available;
}

void CMainDlg::settings_load()
{
    const StoredSettings st = settings_read();
    sn_->setText(st.uuid);
    user_->setText(st.user);
    password_->setText(st.pass);
    // Settings that are absent from storage leave the check boxes as they were created, unchecked.
    if (st.save)
        remember_->setChecked(*st.save);
    if (st.default_route)
        global_route_->setChecked(*st.default_route);
    if (st.autoconnect)
        auto_connect_->setChecked(*st.autoconnect);
    // The autostart box reflects the entry on disk, not a stored setting.
    if (autostart_is_set())
        start_on_boot_->setChecked(true);
}

void CMainDlg::settings_save()
{
    settings_write(sn_->text(), user_->text(), password_->text(), remember_->isChecked(),
                   auto_connect_->isChecked(), global_route_->isChecked());
}

void CMainDlg::fill_selection_box()
{
    const QString sn = sn_->text();
    // Blocks the box's signals while it is cleared and refilled.
    const QSignalBlocker block(select_);
    select_->clear();
    int selected = -1;
    for (int i = 0; i < devices_.count(); ++i) {
        const DeviceEntry &e = devices_.entries[i];
        if (e.deleted)
            continue;
        select_->addItem(field_text(e.name, DeviceEntry::NAME_LEN));
        // The very item just added, not the first one that begins alike.
        if (e.sn == sn)
            selected = select_->count() - 1;
    }
    // An index of -1 shows no selection when no live entry has the typed serial.
    select_->setCurrentIndex(selected);
    // An empty list leaves the box disabled.
    select_->setEnabled(select_->count() > 0);
}

void CMainDlg::on_selection_changed(int index)
{
    if (index < 0)
        return;
    // The loop does not stop at the first match, so the last live entry with this name supplies
    // the fields.
    const QString name = select_->itemText(index).left(255);
    for (int i = 0; i < devices_.count(); ++i) {
        const DeviceEntry &e = devices_.entries[i];
        if (e.deleted || e.name != name)
            continue;
        sn_->setText(e.sn);
        user_->setText(e.user);
        password_->setText(e.password);
    }
}

void CMainDlg::on_device_list()
{
    CUidMng dialog(devices_, this);
    // The device manager is modal and may add or delete entries, so the box is rebuilt once it
    // closes.
    dialog.exec();
    fill_selection_box();
}

void CMainDlg::on_option_clicked()
{
    settings_save();
}

void CMainDlg::on_autostart_clicked()
{
    // The return values are not checked here. The box is reset from autostart_is_set afterwards
    // instead.
    if (start_on_boot_->isChecked())
        autostart_set();
    else
        autostart_clear();
    // The box shows what is there, also when the entry could not be changed.
    start_on_boot_->setChecked(autostart_is_set() != 0);
}

void CMainDlg::on_tray_activated(int reason)
{
    // Only a double click restores the window; other tray clicks do nothing.
    if (reason != QSystemTrayIcon::DoubleClick)
        return;
    showNormal();
    raise();
    activateWindow();
}

void CMainDlg::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    // Without a tray there is no way back to a hidden window, so it stays
    // minimised instead.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && tray_usable())
        QTimer::singleShot(0, this, [this] {
            if (isMinimized())
                hide();
        });
}

void CMainDlg::on_connect_button()
{
    // While connecting_ is set, the same button serves as Disconnect or Interrupt.
    if (connecting_) {
        disconnect_tunnel();
        select_->setEnabled(true);
        fill_selection_box();
        return;
    }
    // The fields are checked in order, serial number, user name, password, and only the first
    // empty one is reported.
    if (sn_->text().isEmpty()) {
        message_box(this, QStringLiteral("Please enter device's SN!"));
        return;
    }
    if (user_->text().isEmpty()) {
        message_box(this, QStringLiteral("Please enter username!"));
        return;
    }
    if (password_->text().isEmpty()) {
        message_box(this, QStringLiteral("Please enter password!"));
        return;
    }
    start_connect();
}

void CMainDlg::start_connect()
{
    // The route choice must reach the tunnel before connect.
    tunnel_.set_default_route(global_route_->isChecked() ? 1 : 0);
    const QByteArray sn = sn_->text().toLocal8Bit();
    const QByteArray user = user_->text().toLocal8Bit();
    const QByteArray password = password_->text().toLocal8Bit();
    if (tunnel_.connect(sn.constData(), user.constData(), password.constData()) == -1) {
        message_box(this, QLatin1String(NO_TAP));
        return;
    }
    // Settings are saved only after the tunnel accepted the connect request.
    settings_save();
    connecting_ = true;
    connect_->setText(QStringLiteral("Connecting..."));
    // The button stays disabled until a poll reports a connection or a failure.
    connect_->setEnabled(false);
    select_->setEnabled(false);
    timer_->start();
}

void CMainDlg::on_status_poll()
{
    // Only changes are handled: positive means connected, 0 means connecting, negative means
    // failure.
    const int s = tunnel_.state();
    if (s == last_state_)
        return;
    if (s > 0) {
        TunnelInfo info{};
        if (tunnel_.info(&info) == 0) {
            show_connected(info);
        } else {
            show_failure(s);
            // INT_MIN never equals a real state. For example, s of 1 with failing details shows
            // "Connection failed!", and the next poll, still 1, tries the details again.
            last_state_ = STATE_UNREAD;
        }
    } else if (s == 0) {
        last_state_ = 0;
        // Waiting changes only the tip; the button and status line keep their text.
        set_tip(QLatin1String(TIP_CONNECTING));
    } else {
        show_failure(s);
    }
}

void CMainDlg::show_connected(const TunnelInfo &info)
{
    // Records 1 for any positive state.
    last_state_ = 1;
    const QString address = field(info.address, sizeof info.address);
    const QString gateway = field(info.lan_address, sizeof info.lan_address);
    const QString mask = field(info.lan_netmask, sizeof info.lan_netmask);
    set_tip(QStringLiteral("PELVO\nConnected!\nIP:%1\nGW:%2\nMASK:%3\n").arg(address, gateway, mask));
    // Hides only for an unattended start, with auto-connect and start on boot both set, and only
    // when a tray can bring the window back.
    if (auto_connect_->isChecked() && start_on_boot_->isChecked() && tray_usable())
        hide();
    connect_->setText(QStringLiteral("Disconnect"));
    connect_->setEnabled(true);
    // The status text is limited to 199 characters.
    status_->setText(QStringLiteral("IP:%1 GW:%2").arg(address, gateway).left(199));
}

void CMainDlg::show_failure(int s)
{
    last_state_ = s;
    const QString message = failure_message(s);
    set_tip(QStringLiteral("PELVO\n%1\n").arg(message));
    // A wrong password or a duplicate login will not clear on retry, so the tunnel is stopped.
    // Other failures keep it waiting and offer Interrupt.
    if (s == VPN_BAD_PASSWORD || s == VPN_DUPLICATE) {
        disconnect_tunnel(message);
        return;
    }
    status_->setText(message);
    connect_->setText(QStringLiteral("Interrupt"));
    connect_->setEnabled(true);
}

void CMainDlg::disconnect_tunnel(const QString &message)
{
    // The timer stops first so no poll reads the state while the tunnel disconnects.
    timer_->stop();
    connect_->setEnabled(false);
    tunnel_.disconnect();
    last_state_ = 0;
    connecting_ = false;
    // An empty message restores the idle tip and clears the status line.
    set_tip(message.isEmpty() ? QLatin1String(TIP_IDLE) : QStringLiteral("PELVO\n%1\n").arg(message));
    status_->setText(message);
    connect_->setText(QStringLiteral("Connect"));
    connect_->setEnabled(true);
}

// Escape and the close button both come here. Only Ok ends the dialog, and its finished signal
// ends the program.
void CMainDlg::reject()
{
    if (message_box(this, QStringLiteral("Are you sure to exit?"), QMessageBox::Question,
                    QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok)
        QDialog::reject();
}
