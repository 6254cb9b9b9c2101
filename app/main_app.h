// The application object: single instance, device list, main window.
#pragma once

#include "device_list.h"
#include "main_dlg.h"
#include "single_instance.h"

#include <QString>
#include <memory>

class TunnelApi;

// "HOST" or "HOST:PORT" ("[v6]:PORT" for an IPv6 literal with a port); the
// port stays as given in out when the text names none. False when malformed.
bool parse_server(const QString &text, ServerAddress &out);
// The build's rendezvous host with port 8888.
ServerAddress default_server();

class CMainApp {
public:
    CMainApp(ServerAddress server, std::unique_ptr<TunnelApi> tunnel,
             const QString &lock_dir = QString());
    ~CMainApp();

    // The start-up sequence; runs the main window until it closes. Returns the
    // process exit code.
    int run();

    DeviceList devices;

private:
    ServerAddress server_;
    std::unique_ptr<TunnelApi> tunnel_;
    SingleInstance instance_;
};
