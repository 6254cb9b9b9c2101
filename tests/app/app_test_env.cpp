// Scratch environment, message capture, fixtures and the scripted tunnel of the client tests.
#include "app_test_env.h"

#include "autostart.h"
#include "settings_store.h"

#include <QDir>
#include <QFile>
#include <cstdio>
#include <cstdlib>

// Points HOME, XDG_CONFIG_HOME and TMPDIR into the scratch directory and clears SUDO_USER and
// PKEXEC_UID before any settings are opened, then aborts if the settings file still lies outside
// it, so a test never writes the real user's settings.
ScratchEnv::ScratchEnv()
{
    if (!dir_.isValid())
        std::abort();
    qputenv("HOME", QFile::encodeName(dir_.path() + "/home"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.path() + "/home/.config"));
    qputenv("TMPDIR", QFile::encodeName(dir_.path()));
    qunsetenv("SUDO_USER");
    qunsetenv("PKEXEC_UID");
    QDir().mkpath(dir_.path() + "/home");
    // System-scope INI settings also go under the scratch directory, in etc.
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, dir_.path() + "/etc");
    const QString file = settings_open()->fileName();
    if (!file.startsWith(dir_.path())) {
        std::fprintf(stderr, "settings would go to %s\n", qPrintable(file));
        std::abort();
    }
}

// Empties the stored settings and deletes the autostart file, so each test starts with nothing
// saved.
void ScratchEnv::reset() const
{
    auto s = settings_open();
    s->clear();
    s->sync();
    QFile::remove(autostart_file());
}

// While this object lives, each message box only records its text in texts and returns answer as
// the button pressed; the destructor removes the handler.
MessageCapture::MessageCapture(QMessageBox::StandardButton a) : answer(a)
{
    set_message_box_handler([this](QWidget *, const QString &text, QMessageBox::Icon,
                                   QMessageBox::StandardButtons) {
        texts << text;
        return answer;
    });
}

MessageCapture::~MessageCapture()
{
    set_message_box_handler(nullptr);
}

// Low byte first, with no byte-order mark: 'A' (0x0041) gives 0x41 then 0x00.
QByteArray utf16le_bytes(const QString &text)
{
    QByteArray out;
    for (QChar c : text) {
        out.append(static_cast<char>(c.unicode() & 0xff));
        out.append(static_cast<char>(c.unicode() >> 8));
    }
    return out;
}

void write_file(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        std::abort();
}

// A missing or unreadable file reads as empty, the same as an empty file.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

FakeTunnel::FakeTunnel()
{
    details.mtu = 1400;
    std::strcpy(details.address, "10.8.0.6");
    std::strcpy(details.netmask, "255.255.255.0");
    std::strcpy(details.lan_address, "192.168.10.1");
    std::strcpy(details.lan_netmask, "255.255.0.0");
}

// Counts calls and keeps the arguments, returning start_result, which a test sets beforehand.
int FakeTunnel::start(const char *h, uint16_t p)
{
    ++starts;
    host = QString::fromLocal8Bit(h);
    port = p;
    return start_result;
}

int FakeTunnel::connect(const char *s, const char *u, const char *pw)
{
    ++connects;
    sn = s;
    user = u;
    password = pw;
    return connect_result;
}

// Returns -1 for a null out or when info_ok is false; otherwise copies the details filled in by
// the constructor.
int FakeTunnel::info(TunnelInfo *out)
{
    if (!out || !info_ok)
        return -1;
    *out = details;
    return 0;
}
