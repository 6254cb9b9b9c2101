// Settings of the main window in the system-scope INI file.
#include "settings_store.h"

#include <QFile>

namespace {
constexpr int STORED_TEXT_MAX = 255;   // what one saved value may hold
constexpr int LOADED_TEXT_MAX = 1023;  // what one loaded value may hold

// Keeps at most max UTF-16 units and drops a trailing high surrogate so no pair is split: with max
// 255 and a pair at units 255 and 256, 254 units remain.
QString cut(const QString &text, int max)
{
    if (text.size() <= max)
        return text;
    QString out = text.left(max);
    if (out.back().isHighSurrogate())
        out.chop(1);
    return out;
}

// Any value whose leading number is nonzero counts as true: "2" and " -1" give true, "abc" and "0"
// give false.
std::optional<bool> read_flag(QSettings &s, const char *key)
{
    if (!s.contains(key))
        return std::nullopt;
    return flag_text_value(s.value(key).toString()) != 0;
}
}  // namespace

std::unique_ptr<QSettings> settings_open()
{
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::SystemScope,
                                       QStringLiteral("QIRVA"), QStringLiteral("VPNClient"));
}

bool settings_commit(QSettings &settings)
{
    // sync() writes the file; status() then tells whether writing or parsing failed, and only a
    // write without error gets its permissions narrowed.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        return false;
    QFile::setPermissions(settings.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

int flag_text_value(const QString &text)
{
    int i = 0;
    const int n = text.size();
    // Parses like atoi: "  -12x" skips the blanks, takes the sign, reads 12, stops at x and
    // returns -12.
    while (i < n && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    long long value = 0;
    for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i].unicode() - u'0');
        // Clamping at each step keeps value from overflowing: "99999999999" yields 2147483647, or
        // -2147483647 with a minus sign.
        if (value > 0x7fffffff)
            value = 0x7fffffff;
    }
    return static_cast<int>(negative ? -value : value);
}

StoredSettings settings_read()
{
    StoredSettings out;
    auto s = settings_open();
    out.uuid = cut(s->value("UUID").toString(), LOADED_TEXT_MAX);
    out.user = cut(s->value("USER").toString(), LOADED_TEXT_MAX);
    out.pass = cut(s->value("PASS").toString(), LOADED_TEXT_MAX);
    out.save = read_flag(*s, "SAVE");
    out.default_route = read_flag(*s, "DEFRT");
    out.autoconnect = read_flag(*s, "AUTO");
    return out;
}

bool settings_write(const QString &uuid, const QString &user, const QString &pass,
                    bool save, bool autoconnect, bool default_route)
{
    auto s = settings_open();
    // A file this process cannot write fails here, before any value is set.
    if (!s->isWritable())
        return false;
    s->setValue("UUID", cut(uuid, STORED_TEXT_MAX));
    s->setValue("USER", cut(user, STORED_TEXT_MAX));
    // With save off, PASS is written empty, so a password stored earlier is overwritten.
    s->setValue("PASS", save ? cut(pass, STORED_TEXT_MAX) : QString());
    s->setValue("SAVE", save ? "1" : "0");
    s->setValue("AUTO", autoconnect ? "1" : "0");
    s->setValue("DEFRT", default_route ? "1" : "0");
    return settings_commit(*s);
}
