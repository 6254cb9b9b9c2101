// The main window against a scripted tunnel: start, input checks, connect,
// the state table, disconnect, the selection box, options and closing.
#include "app_test_env.h"
#include "autostart.h"
#include "device_list.h"
#include "dialog_units.h"
#include "main_app.h"
#include "main_dlg.h"
#include "settings_store.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtTest>
#include <csignal>

namespace {
// One fixed address for every dialog; the fake tunnel records the host and port it receives in
// start().
const ServerAddress SERVER{QStringLiteral("rv.test"), 9999};

struct Window {
    explicit Window(CMainDlg &d) : dlg(d) {}
    CMainDlg &dlg;
    // Widgets are found by object name, so the helpers break if the dialog renames a child.
    QLineEdit *edit(const char *id) const { return dlg.findChild<QLineEdit *>(id); }
    QCheckBox *box(const char *id) const { return dlg.findChild<QCheckBox *>(id); }
    QPushButton *button() const { return dlg.findChild<QPushButton *>("1"); }
    QComboBox *combo() const { return dlg.findChild<QComboBox *>("1014"); }
    QString status() const { return edit("1007")->text(); }
    // Fills serial, user and password, the three fields a connect checks.
    void type(const QString &sn, const QString &user, const QString &pw) const
    {
        edit("1000")->setText(sn);
        edit("1001")->setText(user);
        edit("1002")->setText(pw);
    }
    QStringList items() const
    {
        QStringList out;
        for (int i = 0; i < combo()->count(); ++i)
            out << combo()->itemText(i);
        return out;
    }
};
}  // namespace

class MainDlgTest : public QObject {
    Q_OBJECT
    ScratchEnv env;

private slots:
    void init() { env.reset(); }

    void starts_tunnel_with_layout_and_tab_order();
    void no_tap_device_is_reported();
    void input_checks_data();
    void input_checks();
    void connect_hands_gateway_to_tunnel();
    void states_are_shown_data();
    void states_are_shown();
    void retry_after_failure_returns_to_connected();
    void button_disconnects_while_connecting();
    void selection_box_fill_and_pick();
    void auto_connect_at_start_data();
    void auto_connect_at_start();
    void options_are_saved();
    void tray_and_minimise();
    void close_asks_and_shuts_tunnel_down();
    void second_instance_is_refused();
    void termination_signal_closes_down();
};

void MainDlgTest::starts_tunnel_with_layout_and_tab_order()
{
    DeviceList devices;
    FakeTunnel tunnel;
    MessageCapture messages;
    {
        // The dialog sits in its own scope so that its destruction can be checked. It must call
        // shutdown once, and no disconnect, since no connect took place.
        CMainDlg dlg(devices, tunnel, SERVER);
        Window w(dlg);
        // Building the dialog is enough to start the tunnel with the server address.
        QCOMPARE(tunnel.starts, 1);
        QCOMPARE(tunnel.host, QStringLiteral("rv.test"));
        QCOMPARE(tunnel.port, 9999);
        QCOMPARE(messages.texts, QStringList());
        QCOMPARE(dlg.windowTitle(), QStringLiteral("PELVO V2.2.1"));
        QCOMPARE(dlg.tray_tip(), QStringLiteral("PELVO\n"));
        QCOMPARE(w.button()->text(), QStringLiteral("Connect"));
        QVERIFY(!w.combo()->isEnabled());  // no names
        QCOMPARE(w.edit("1002")->echoMode(), QLineEdit::Password);
        QVERIFY(w.edit("1007")->isReadOnly());

        const DialogUnits du = DialogUnits::for_font(dlg.font());
        // The window size and the checkbox geometry are given in dialog units for the dialog's
        // actual font.
        QCOMPARE(dlg.size(), du.size(161, 188));
        QCOMPARE(w.box("1008")->geometry(), du.rect(34, 136, 96, 10));
        QCOMPARE(w.box("1008")->text(), QStringLiteral("Global Route(Be careful)"));

        QStringList order;
        QWidget *widget = w.combo();
        // Follows the focus chain from the selection box and skips unnamed widgets and any that
        // are not direct children of the dialog. This records the tab order of the first 11 named
        // children.
        for (int i = 0; i < 11; ++i, widget = widget->nextInFocusChain()) {
            while (widget->objectName().isEmpty() || widget->parentWidget() != &dlg)
                widget = widget->nextInFocusChain();
            order << widget->objectName();
        }
        QCOMPARE(order, (QStringList{"1014", "1013", "1000", "1001", "1002", "1003", "1004", "1009",
                                     "1008", "1", "1007"}));
        QCOMPARE(tunnel.shutdowns, 0);
    }
    QCOMPARE(tunnel.shutdowns, 1);
    QCOMPARE(tunnel.disconnects, 0);
}

void MainDlgTest::no_tap_device_is_reported()
{
    DeviceList devices;
    FakeTunnel tunnel;
    tunnel.start_result = -1;
    tunnel.connect_result = -1;
    MessageCapture messages;
    CMainDlg dlg(devices, tunnel, SERVER);
    Window w(dlg);
    // A failed start is reported once, during construction.
    QCOMPARE(messages.texts, QStringList{"Unable to open tap-windows driver!"});
    w.type("S1", "u", "p");
    w.button()->click();
    QCOMPARE(messages.texts.size(), 2);
    // A failed connect shows the same text again and leaves the window ready to connect.
    QCOMPARE(messages.texts.last(), QStringLiteral("Unable to open tap-windows driver!"));
    QVERIFY(!dlg.connecting());
    QVERIFY(!dlg.status_timer()->isActive());
    QCOMPARE(w.button()->text(), QStringLiteral("Connect"));
    QVERIFY(!settings_open()->contains("UUID"));  // not an accepted connect
}

void MainDlgTest::input_checks_data()
{
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QString>("message");
    // Serial is checked before user and password, and the first empty field decides the message.
    QTest::newRow("nothing") << QStringList{"", "", ""} << "Please enter device's SN!";
    QTest::newRow("no user") << QStringList{"S1", "", "p"} << "Please enter username!";
    QTest::newRow("no password") << QStringList{"S1", "u", ""} << "Please enter password!";
}

void MainDlgTest::input_checks()
{
    QFETCH(QStringList, fields);
    QFETCH(QString, message);
    DeviceList devices;
    FakeTunnel tunnel;
    MessageCapture messages;
    CMainDlg dlg(devices, tunnel, SERVER);
    Window w(dlg);
    w.type(fields[0], fields[1], fields[2]);
    w.button()->click();
    QCOMPARE(messages.texts, QStringList{message});
    // A failed check never reaches the tunnel.
    QCOMPARE(tunnel.connects, 0);
    QVERIFY(!dlg.connecting());
    QCOMPARE(w.button()->text(), QStringLiteral("Connect"));
}

void MainDlgTest::connect_hands_gateway_to_tunnel()
{
    DeviceList devices;
    devices.devices_add("S1", "u", "p", "Office");
    FakeTunnel tunnel;
    MessageCapture messages;
    CMainDlg dlg(devices, tunnel, SERVER);
    Window w(dlg);
    w.type(QStringLiteral("SN-Ä1"), "bob", "pw");
    w.box("1008")->setChecked(true);
    w.button()->click();
    QCOMPARE(tunnel.connects, 1);
    // Compares raw bytes, which pins the encoding of the non-ASCII serial on its way to the
    // tunnel, not just its text.
    QCOMPARE(tunnel.sn, QByteArray("SN-\xc3\x84" "1"));
    QCOMPARE(tunnel.user, QByteArray("bob"));
    QCOMPARE(tunnel.password, QByteArray("pw"));
    // Checking the route box before connecting makes set_default_route(1) reach the tunnel.
    QCOMPARE(tunnel.default_route, 1);
    QVERIFY(dlg.connecting());
    QCOMPARE(w.button()->text(), QStringLiteral("Connecting..."));
    QVERIFY(!w.button()->isEnabled());
    QVERIFY(!w.combo()->isEnabled());
    QVERIFY(dlg.status_timer()->isActive());
    // While connecting, both the button and the selection box are disabled, and the tunnel state
    // is polled every 200 ms.
    QCOMPARE(dlg.status_timer()->interval(), 200);
    QCOMPARE(dlg.tray_tip(), QStringLiteral("PELVO\n"));
    // An accepted connect saves the settings; the password only when remembered.
    const StoredSettings st = settings_read();
    QCOMPARE(st.uuid, QStringLiteral("SN-Ä1"));
    QCOMPARE(st.pass, QString());
    QCOMPARE(st.default_route, std::optional<bool>(true));

    // The timer polls the tunnel.
    tunnel.state_value = 1;
    // QTRY waits for the running timer to poll; state 1 with readable details turns the button
    // into Disconnect.
    QTRY_COMPARE_WITH_TIMEOUT(w.button()->text(), QStringLiteral("Disconnect"), 2000);
    QCOMPARE(messages.texts, QStringList());
}

void MainDlgTest::states_are_shown_data()
{
    // Each row gives a tunnel state and whether info() succeeds, plus the expected status text,
    // button text and whether polling continues. State 1 counts as connected only when the details
    // can be read. Only -10 and -11 end the attempt.
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("info");
    QTest::addColumn<QString>("message");  // status line
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("polling");
    const QString interrupt = "Interrupt";
    QTest::newRow("connected") << 1 << true << "IP:10.8.0.6 GW:192.168.10.1" << "Disconnect" << true;
    QTest::newRow("connected without details") << 1 << false << "Connection failed!" << interrupt << true;
    QTest::newRow("-1 refused") << -1 << false << "Device offline! Waiting for reconnection!" << interrupt << true;
    QTest::newRow("-2 rejected") << -2 << false << "Connection failed!" << interrupt << true;
    QTest::newRow("-3 lost") << -3 << false << "Connection timeout! Waiting for reconnection!" << interrupt << true;
    QTest::newRow("-4 closed") << -4 << false << "Connection closed by remote peer!" << interrupt << true;
    // Some expected texts end in a space, and the comparison is exact.
    QTest::newRow("-6 no answer") << -6 << false << "Server did not respond! " << interrupt << true;
    QTest::newRow("-7 punch failed") << -7 << false << "Connection failed!" << interrupt << true;
    QTest::newRow("-8 no peer") << -8 << false << "Remote peer did not respond! " << interrupt << true;
    QTest::newRow("-9 limit") << -9 << false << "Connection limit by remote peer! " << interrupt << true;
    QTest::newRow("-10 password") << -10 << false << "Username or password incorrect!" << "Connect" << false;
    QTest::newRow("-11 duplicate") << -11 << false << "Not allow duplicate connection!" << "Connect" << false;
}

void MainDlgTest::states_are_shown()
{
    QFETCH(int, state);
    QFETCH(bool, info);
    QFETCH(QString, message);
    QFETCH(QString, button);
    QFETCH(bool, polling);
    DeviceList devices;
    devices.devices_add("S1", "u", "p", "Office");
    FakeTunnel tunnel;
    MessageCapture messages;
    CMainDlg dlg(devices, tunnel, SERVER);
    Window w(dlg);
    w.type("S1", "u", "p");
    w.button()->click();
    dlg.status_timer()->stop();  // polled by hand below

    tunnel.state_value = state;
    tunnel.info_ok = info;
    // Calling the poll slot directly makes each state change happen at a known moment.
    dlg.on_status_poll();
    QCOMPARE(w.status(), message);
    QCOMPARE(w.button()->text(), button);
    // The button is usable again in every state, while the selection box stays disabled.
    QVERIFY(w.button()->isEnabled());
    QVERIFY(!w.combo()->isEnabled());
    // Connected with details gives a multi-line tip that includes the mask. Every other state puts
    // the status text on the tip's second line.
    if (state == 1 && info)
        QCOMPARE(dlg.tray_tip(),
                 QStringLiteral("PELVO\nConnected!\nIP:10.8.0.6\nGW:192.168.10.1\nMASK:255.255.0.0\n"));
    else
        QCOMPARE(dlg.tray_tip(), "PELVO\n" + message + "\n");
    // Refusals disconnect and stop polling; everything else keeps polling.
    QCOMPARE(dlg.connecting(), polling);
    QCOMPARE(tunnel.disconnects, polling ? 0 : 1);
    // The timer was stopped at the start of the test. For refusals it must still be stopped, so
    // the dialog did not restart it. For the other states it is restarted here only to mirror the
    // running case.
    if (polling)
        dlg.status_timer()->start();
    QCOMPARE(dlg.status_timer()->isActive(), polling);
}

void MainDlgTest::retry_after_failure_returns_to_connected()
{
    DeviceList devices;
    FakeTunnel tunnel;
    MessageCapture messages;
    CMainDlg dlg(devices, tunnel, SERVER);
    Window w(dlg);
    w.type("S1", "u", "p");
    w.button()->click();
    dlg.status_timer()->stop();

    tunnel.state_value = -3;
    dlg.on_status_poll();
    QCOMPARE(w.button()->text(), QStringLiteral("Interrupt"));
    tunnel.state_value = 0;  // the tunnel retries
    dlg.on_status_poll();
    // State 0 during a retry changes only the tip. The earlier failure stays on the status line
    // and the button stays on Interrupt.
    QCOMPARE(dlg.tray_tip(), QStringLiteral("PELVO\nConnecting......\n"));
    QCOMPARE(w.button()->text(), QStringLiteral("Interrupt"));
    QCOMPARE(w.status(), QStringLiteral("Connection timeout! Waiting for reconnection!"));

    // Details not readable yet: shown as a failure, read again at the next poll.
    tunnel.state_value = 1;
    tunnel.info_ok = false;
    dlg.on_status_poll();
    QCOMPARE(w.status(), QStringLiteral("Connection failed!"));
    tunnel.info_ok = true;
    dlg.on_status_poll();
    QCOMPARE(w.status(), QStringLiteral("IP:10.8.0.6 GW:192.168.10.1"));
    QCOMPARE(w.button()->text(), QStringLiteral("Disconnect"));
    // last_state now holds 1, which is why the unchanged poll below is skipped.
    QCOMPARE(dlg.last_state(), 1);

    // An unchanged state changes nothing.
    w.edit("1007")->setText("marker");
    // The marker shows the poll did not rewrite the status line.
    dlg.on_status_poll();
    QCOMPARE(w.status(), QStringLiteral("marker"));
}

void MainDlgTest::button_disconnects_while_connecting()
{
    DeviceList devices;
    devices.devices_add("S1", "u", "p", "Office");
    FakeTunnel tunnel;
    MessageCapture messages;
    CMainDlg dlg(devices, tunnel, SERVER);
    Window w(dlg);
    w.type("S1", "u", "p");
    w.button()->click();
    tunnel.state_value = -3;
    dlg.on_status_poll();
    w.button()->click();  // "Interrupt"
    // Interrupt disconnects, stops the timer, clears the status and tip, and re-enables the
    // selection box on the entry whose serial matches.
    QCOMPARE(tunnel.disconnects, 1);
    QVERIFY(!dlg.connecting());
    QVERIFY(!dlg.status_timer()->isActive());
    QCOMPARE(w.button()->text(), QStringLiteral("Connect"));
    QCOMPARE(dlg.tray_tip(), QStringLiteral("PELVO\n"));
    QCOMPARE(w.status(), QString());
    QVERIFY(w.combo()->isEnabled());
    QCOMPARE(w.combo()->currentText(), QStringLiteral("Office"));

    // After a refusal the box stays disabled until the button is used again.
    w.button()->click();
    tunnel.state_value = -10;
    dlg.on_status_poll();
    // State -10 stops the attempt but leaves the selection box disabled.
    QVERIFY(!w.combo()->isEnabled());
    QCOMPARE(w.button()->text(), QStringLiteral("Connect"));
    w.button()->click();  // connects again
    // Three connects: the first one, the one after Interrupt, and this one after the refusal.
    QCOMPARE(tunnel.connects, 3);
}

void MainDlgTest::selection_box_fill_and_pick()
{
    DeviceList devices;
    devices.devices_add("S1", "u1", "p1", "Office");
    devices.devices_add("S2", "u2", "p2", "Gone");
    devices.devices_add("S3", "u3", "p3", "Office2");
    // Gone is deleted, so only live names are listed, in slot order.
    devices.devices_delete("S2", "u2");
    const QString path = env.path() + "/dup.txt";
    // Two live entries with the same name (only an import makes that).
    write_file(path, utf16le_bytes("S1|u1|p1|Office 2\nS3|u3|p3|Office\nS4|u4|p4|Office\n"));
    // S3 is stored as the saved serial, so the window opens with it in the serial field and
    // selects the name that matches it.
    settings_write("S3", "", "", false, false, false);
    FakeTunnel tunnel;
    MessageCapture messages;
    {
        CMainDlg dlg(devices, tunnel, SERVER);
        Window w(dlg);
        QCOMPARE(w.items(), (QStringList{"Office", "Office2"}));  // slot order, live only
        QCOMPARE(w.combo()->currentText(), QStringLiteral("Office2"));  // serial number of field 1000
        QVERIFY(w.combo()->isEnabled());
    }
    devices.devices_import(path);
    CMainDlg dlg(devices, tunnel, SERVER);
    Window w(dlg);
    // "Office" is the entry with S3, not the first item that begins alike.
    QCOMPARE(w.items(), (QStringList{"Office 2", "Office", "Office"}));
    // With two entries named Office, the selection goes by serial, so index 1, the S3 entry, is
    // current.
    QCOMPARE(w.combo()->currentIndex(), 1);

    w.combo()->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, so the signal is emitted by hand, as a user's pick
    // would emit it.
    emit w.combo()->activated(1);  // as the user picks it
    // Item 1 belonged to S3, yet S4's fields are filled, so equal names resolve to the later
    // entry.
    QCOMPARE(w.edit("1000")->text(), QStringLiteral("S4"));  // the later of the two
    QCOMPARE(w.edit("1001")->text(), QStringLiteral("u4"));
    QCOMPARE(w.edit("1002")->text(), QStringLiteral("p4"));

    w.edit("1000")->setText("none");
    dlg.fill_selection_box();
    // A serial that matches no entry leaves the box with no current item.
    QCOMPARE(w.combo()->currentIndex(), -1);
}

void MainDlgTest::auto_connect_at_start_data()
{
    QTest::addColumn<bool>("remember");
    QTest::addColumn<bool>("autoconnect");
    QTest::addColumn<int>("connects");
    // Auto-connect needs both the remembered password and the auto-connect option; either one
    // alone only restores its checkbox.
    QTest::newRow("both") << true << true << 1;
    QTest::newRow("auto only") << false << true << 0;
    QTest::newRow("remember only") << true << false << 0;
}

void MainDlgTest::auto_connect_at_start()
{
    QFETCH(bool, remember);
    QFETCH(bool, autoconnect);
    QFETCH(int, connects);
    settings_write("S1", "bob", "pw", remember, autoconnect, false);
    DeviceList devices;
    FakeTunnel tunnel;
    MessageCapture messages;
    CMainDlg dlg(devices, tunnel, SERVER);
    Window w(dlg);
    QCOMPARE(w.box("1003")->isChecked(), remember);
    QCOMPARE(w.box("1004")->isChecked(), autoconnect);
    // The password field is filled only when the password is remembered.
    QCOMPARE(w.edit("1002")->text(), remember ? QStringLiteral("pw") : QString());
    QCOMPARE(tunnel.connects, connects);
    QCOMPARE(dlg.connecting(), connects == 1);
    QCOMPARE(messages.texts, QStringList());
}

void MainDlgTest::options_are_saved()
{
    DeviceList devices;
    FakeTunnel tunnel;
    MessageCapture messages;
    CMainDlg dlg(devices, tunnel, SERVER);
    Window w(dlg);
    w.type("S1", "bob", "pw");
    w.box("1003")->click();
    // Each click saves at once: checking remember stores the typed password, and unchecking clears
    // it.
    QCOMPARE(settings_read().pass, QStringLiteral("pw"));
    QCOMPARE(settings_read().save, std::optional<bool>(true));
    w.box("1003")->click();
    QCOMPARE(settings_read().pass, QString());
    w.box("1004")->click();
    QCOMPARE(settings_read().autoconnect, std::optional<bool>(true));

    w.box("1009")->click();
    // The start-on-boot box writes or removes the autostart entry, and its check follows the
    // result.
    QCOMPARE(autostart_is_set(), 1);
    QVERIFY(w.box("1009")->isChecked());
    w.box("1009")->click();
    QCOMPARE(autostart_is_set(), 0);
    QVERIFY(!w.box("1009")->isChecked());

    // The box follows the entry at start, and only for this program's path.
    autostart_set();
    CMainDlg again(devices, tunnel, SERVER);
    QVERIFY(Window(again).box("1009")->isChecked());
    autostart_set("/elsewhere/pelvo");
    CMainDlg moved(devices, tunnel, SERVER);
    // An entry pointing to another path leaves the box unchecked.
    QVERIFY(!Window(moved).box("1009")->isChecked());
}

void MainDlgTest::tray_and_minimise()
{
    DeviceList devices;
    FakeTunnel tunnel;
    MessageCapture messages;
    CMainDlg dlg(devices, tunnel, SERVER);
    Window w(dlg);
    // Turns on the tray behaviour so that minimising hides the window.
    dlg.assume_tray(true);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    dlg.setWindowState(Qt::WindowMinimized);
    // The window hides in response to the minimise, so QTRY waits for it to become invisible.
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.isVisible(), 2000);

    auto *tray = dlg.findChild<QSystemTrayIcon *>();
    QVERIFY(tray);
    emit tray->activated(QSystemTrayIcon::Trigger);  // a single click does nothing
    QVERIFY(!dlg.isVisible());
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    // A double click shows the window again and restores it from minimised.
    QVERIFY(dlg.isVisible());
    QVERIFY(!dlg.isMinimized());

    // Connected with "Auto Connect" and "Start on boot": the window hides.
    w.box("1004")->setChecked(true);
    w.box("1009")->setChecked(true);
    w.type("S1", "u", "p");
    w.button()->click();
    tunnel.state_value = 1;
    dlg.on_status_poll();
    // The connected poll hides the window without any minimise.
    QVERIFY(!dlg.isVisible());
}

void MainDlgTest::close_asks_and_shuts_tunnel_down()
{
    DeviceList devices;
    FakeTunnel tunnel;
    // Every confirmation is answered with Cancel until the answer is changed below.
    MessageCapture messages(QMessageBox::Cancel);
    {
        CMainDlg dlg(devices, tunnel, SERVER);
        Window w(dlg);
        dlg.show();
        QSignalSpy finished(&dlg, &QDialog::finished);
        w.type("S1", "u", "p");
        w.button()->click();
        dlg.close();
        QCOMPARE(messages.texts, QStringList{"Are you sure to exit?"});
        // Cancel keeps the window open, and the dialog does not finish.
        QVERIFY(dlg.isVisible());
        QCOMPARE(finished.size(), 0);
        messages.answer = QMessageBox::Ok;
        // Escape leads to the same question; answered Ok, the dialog finishes.
        QTest::keyClick(&dlg, Qt::Key_Escape);
        QCOMPARE(messages.texts.size(), 2);
        QCOMPARE(finished.size(), 1);
        // Finishing does not shut the tunnel down. Destruction does, after a disconnect because a
        // connect was in progress.
        QCOMPARE(tunnel.shutdowns, 0);
    }
    QCOMPARE(tunnel.disconnects, 1);  // it was connecting
    QCOMPARE(tunnel.shutdowns, 1);
}

void MainDlgTest::second_instance_is_refused()
{
    MessageCapture messages;
    SingleInstance first(env.path());
    // The first object holds the single-instance lock under the scratch path, so run() must refuse
    // with 1 and one message.
    QVERIFY(first.acquire());
    CMainApp app(SERVER, std::make_unique<FakeTunnel>(), env.path());
    QCOMPARE(app.run(), 1);
    QCOMPARE(messages.texts, QStringList{"The application is already running!"});
}

void MainDlgTest::termination_signal_closes_down()
{
    MessageCapture messages;
    auto owned = std::make_unique<FakeTunnel>();
    // Keeps a raw pointer so the counters can still be read after ownership moves into the app,
    // which is still alive when they are checked.
    FakeTunnel *tunnel = owned.get();
    CMainApp app(SERVER, std::move(owned), env.path());
    // Raises SIGTERM after 100 ms, from inside run()'s event loop. run() must then return 0
    // without asking to exit, having started and shut down the tunnel once each.
    QTimer::singleShot(100, [] { ::raise(SIGTERM); });
    QCOMPARE(app.run(), 0);
    QCOMPARE(messages.texts, QStringList());  // no question on the way out
    QCOMPARE(tunnel->starts, 1);
    QCOMPARE(tunnel->shutdowns, 1);
}

QTEST_MAIN(MainDlgTest)
#include "main_dlg_test.moc"
