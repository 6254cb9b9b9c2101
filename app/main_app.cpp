// Start-up: the single-instance lock, the device list, then the main window
// until the user closes it.
#include "main_app.h"

#include "tunnel_api.h"
#include "ui_hooks.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#ifndef PELVO_DEFAULT_SERVER
#define PELVO_DEFAULT_SERVER "localhost"
#endif

namespace {
constexpr uint16_t DEFAULT_PORT = 8888;

// A termination signal (log-out, shutdown, Ctrl-C) ends the program the
// regular way, so the close-down gives the host its routes and DNS back.
int signal_pipe[2] = {-1, -1};

void on_termination_signal(int)
{
    const char byte = 1;
    (void)!write(signal_pipe[1], &byte, 1);
}

void watch_termination_signals(QObject *owner)
{
    if (signal_pipe[0] < 0 && pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        char buf[16];
        while (read(signal_pipe[0], buf, sizeof buf) > 0) {
        }
        QCoreApplication::exit(0);  // quit() would ask the windows to close first
    });
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

bool parse_port(const QString &text, uint16_t &port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value == 0 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}
}  // namespace

ServerAddress default_server()
{
    return ServerAddress{QStringLiteral(PELVO_DEFAULT_SERVER), DEFAULT_PORT};
}

bool parse_server(const QString &text, ServerAddress &out)
{
    ServerAddress result = out;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 2)
            return false;
        result.host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty() && (!rest.startsWith(u':') || !parse_port(rest.mid(1), result.port)))
            return false;
    } else if (text.count(u':') == 1) {
        const qsizetype colon = text.indexOf(u':');
        result.host = text.left(colon);
        if (!parse_port(text.mid(colon + 1), result.port))
            return false;
    } else {
        result.host = text;  // a name, an IPv4 literal or a bare IPv6 literal
    }
    if (result.host.isEmpty() || result.host.contains(u' '))
        return false;
    out = result;
    return true;
}

CMainApp::CMainApp(ServerAddress server, std::unique_ptr<TunnelApi> tunnel, const QString &lock_dir)
    : server_(std::move(server)), tunnel_(std::move(tunnel)), instance_(lock_dir)
{
}

CMainApp::~CMainApp() = default;

int CMainApp::run()
{
    if (!instance_.acquire()) {
        message_box(nullptr, QStringLiteral("The application is already running!"),
                    QMessageBox::Critical);
        return 1;
    }
    devices.devices_load();

    // The window hides into the tray; only its closing ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    auto dialog = std::make_unique<CMainDlg>(devices, *tunnel_, server_);
    QObject::connect(dialog.get(), &QDialog::finished, qApp, [] { QCoreApplication::exit(0); });
    watch_termination_signals(dialog.get());
    dialog->show();
    QApplication::exec();
    dialog.reset();
    return 0;
}
