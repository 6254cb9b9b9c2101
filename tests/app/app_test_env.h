// Shared pieces of the client's tests: a scratch environment (settings, home,
// temporary directory), captured message boxes, UTF-16LE fixtures written
// byte by byte, and a scripted tunnel.
#pragma once

#include "tunnel_api.h"
#include "ui_hooks.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstring>
#include <memory>

// Points system-scope settings, HOME, XDG_CONFIG_HOME and TMPDIR into one
// temporary folder; aborts the test program if the settings would land
// anywhere else.
class ScratchEnv {
public:
    ScratchEnv();
    QString path() const { return dir_.path(); }
    // Removes the settings file and the autostart entry between cases.
    void reset() const;

private:
    QTemporaryDir dir_;
};

// Answers every message box with a fixed button and keeps the texts.
class MessageCapture {
public:
    explicit MessageCapture(QMessageBox::StandardButton answer = QMessageBox::Ok);
    ~MessageCapture();
    QStringList texts;
    QMessageBox::StandardButton answer;
};

// Little-endian UTF-16 bytes of text, one code unit after the other.
QByteArray utf16le_bytes(const QString &text);
void write_file(const QString &path, const QByteArray &bytes);
QByteArray read_file(const QString &path);

class FakeTunnel final : public TunnelApi {
public:
    int start_result = 0;
    int connect_result = 0;
    int state_value = 0;
    bool info_ok = true;
    TunnelInfo details{};

    int starts = 0, connects = 0, disconnects = 0, shutdowns = 0;
    int default_route = -1;
    QByteArray sn, user, password;
    QString host;
    uint16_t port = 0;

    FakeTunnel();
    int start(const char *h, uint16_t p) override;
    int connect(const char *s, const char *u, const char *pw) override;
    void set_default_route(int on) override { default_route = on; }
    int state() override { return state_value; }
    int info(TunnelInfo *out) override;
    void disconnect() override { ++disconnects; }
    void shutdown() override { ++shutdowns; }
};
