// pelvo-screenshots: renders the three dialogs with sample data to PNG files
// (run under a virtual X server), with settings and home in a scratch folder.
#include "device_list.h"
#include "main_dlg.h"
#include "tunnel_api.h"
#include "ui_hooks.h"
#include "uid_add.h"
#include "uid_mng.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeWidget>
#include <cstdio>
#include <cstring>

namespace {
// A tunnel that is up with fixed details.
class ShowTunnel final : public TunnelApi {
public:
    // Every call succeeds and state() always reports 1, so the window sees a tunnel that started
    // and came up at once.
    int start(const char *, uint16_t) override { return 0; }
    int connect(const char *, const char *, const char *) override { return 0; }
    void set_default_route(int) override {}
    int state() override { return 1; }
    // Zeroes the whole struct first, so any field not set below reads as zero, then fills fixed
    // sample values and returns 0 so the window takes them as filled.
    int info(TunnelInfo *info) override
    {
        *info = TunnelInfo{};
        info->mtu = 1400;
        std::strcpy(info->address, "10.8.0.6");
        std::strcpy(info->netmask, "255.255.255.0");
        std::strcpy(info->lan_address, "192.168.10.1");
        std::strcpy(info->lan_netmask, "255.255.255.0");
        return 0;
    }
    void disconnect() override {}
    void shutdown() override {}
};

// Shows the widget and pumps events for about 200 ms (20 rounds of 10 ms) so layout and painting
// settle before grab(); prints whether the PNG was saved and the widget's size.
bool render(QWidget *w, const QString &file)
{
    w->show();
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
    const bool ok = w->grab().save(file);
    std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "FAILED", qPrintable(file), w->width(), w->height());
    return ok;
}
}  // namespace

int main(int argc, char **argv)
{
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return 1;
    // HOME and XDG_CONFIG_HOME point into the scratch folder before QApplication exists, so
    // nothing written under the user's home lands in the real one.
    qputenv("HOME", QFile::encodeName(scratch.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path() + "/config"));
    QApplication app(argc, argv);
    // The main window's settings live in a system-scope INI file; redirecting that path keeps the
    // run from reading or overwriting the machine's own settings.
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, scratch.path() + "/etc");
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(out);
    // A real message box would block the run, so each one is printed to stderr and answered with
    // Ok.
    set_message_box_handler([](QWidget *, const QString &text, QMessageBox::Icon,
                               QMessageBox::StandardButtons) {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
        return QMessageBox::Ok;
    });

    DeviceList devices;
    devices.devices_add("PV2-00451", "alice", "secret", "Head office");
    devices.devices_add("PV2-00977", "alice", "secret", "Warehouse");
    devices.devices_add("PV2-01203", "bob", "hunter2", "Lab bench");

    ShowTunnel tunnel;
    bool ok = true;
    {
        CMainDlg main(devices, tunnel, ServerAddress{QStringLiteral("localhost"), 8888});
        main.findChild<QLineEdit *>("1000")->setText("PV2-00977");
        main.findChild<QLineEdit *>("1001")->setText("alice");
        main.findChild<QLineEdit *>("1002")->setText("secret");
        main.fill_selection_box();
        ok &= render(&main, out + "/main.png");
        // Clicking button "1" and then polling once, with ShowTunnel behind the window, gives the
        // second image its connected state.
        main.findChild<QPushButton *>("1")->click();
        main.on_status_poll();
        ok &= render(&main, out + "/main_connected.png");
    }
    {
        CUidMng list(devices);
        // fill_list inserts each entry at the top, so rows run opposite to the list's order; row 1
        // gets both the check mark and the selection.
        list.list()->topLevelItem(1)->setCheckState(0, Qt::Checked);
        list.list()->setCurrentItem(list.list()->topLevelItem(1));
        ok &= render(&list, out + "/device_list.png");
    }
    {
        CUidAdd add(devices);
        add.findChild<QLineEdit *>("1007")->setText("Branch");
        add.findChild<QLineEdit *>("1008")->setText("PV2-02210");
        ok &= render(&add, out + "/new_device.png");
    }
    // Exit code 1 when any of the four images failed to save.
    return ok ? 0 : 1;
}
