// The XDG autostart entry of the desktop user.
#include "autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

namespace {
// File name of the entry inside the autostart directory; autostart_file and autostart_set both
// build the path from it, so reading, writing and removing always touch the same file.
const char *const ENTRY_NAME = "KELMO.desktop";

// The user the entry belongs to when we run elevated on someone's behalf;
// nullopt-like uid -1 when we run as ourselves.
struct DesktopUser {
    // A uid of -1 means no other desktop user was found, and give_to then leaves ownership alone.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    QString home;
};

// PKEXEC_UID wins over SUDO_USER, and SUDO_USER counts only when the effective uid is 0. A user
// who resolves to the current effective uid gives the default result. For example, sudo from uid
// 1000 with euid 0 gives uid 1000 and that user's passwd home.
DesktopUser elevated_for()
{
    DesktopUser out;
    const struct passwd *pw = nullptr;
    const QByteArray pkexec_uid = qgetenv("PKEXEC_UID");
    const QByteArray sudo_user = qgetenv("SUDO_USER");
    if (!pkexec_uid.isEmpty()) {
        bool ok = false;
        // A non-numeric PKEXEC_UID leaves ok false, so pw stays null and the result is the
        // default.
        const uint uid = pkexec_uid.toUInt(&ok);
        if (ok)
            pw = getpwuid(uid);
    } else if (!sudo_user.isEmpty() && geteuid() == 0) {
        pw = getpwnam(sudo_user.constData());
    }
    if (pw && pw->pw_uid != geteuid()) {
        out.uid = pw->pw_uid;
        out.gid = pw->pw_gid;
        out.home = QFile::decodeName(pw->pw_dir);
    }
    return out;
}

QString config_dir(const DesktopUser &user)
{
    if (!user.home.isEmpty())
        return user.home + QStringLiteral("/.config");
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QStringLiteral("/.config");
}

QString program_path(const QString &program)
{
    // An empty program means this executable, so autostart_set and autostart_is_set compare the
    // same path.
    return program.isEmpty() ? QCoreApplication::applicationFilePath() : program;
}

// Files made as root in the user's home must stay the user's own.
void give_to(const DesktopUser &user, const QString &path)
{
    // A chown failure is ignored; the (void)! only discards the return value.
    if (user.uid != static_cast<uid_t>(-1))
        (void)!chown(QFile::encodeName(path).constData(), user.uid, user.gid);
}

// Works one character at a time, so a backslash the quoting step added is doubled only once.
// Spaces stay literal.
QString escape_string_value(const QString &v)
{
    QString out;
    for (QChar c : v) {
        switch (c.unicode()) {
        case u'\\': out += QStringLiteral("\\\\"); break;
        case u'\n': out += QStringLiteral("\\n"); break;
        case u'\t': out += QStringLiteral("\\t"); break;
        case u'\r': out += QStringLiteral("\\r"); break;
        default: out += c;
        }
    }
    return out;
}

// Also accepts \s for a space. An unknown escape such as \x is kept as backslash plus x.
QString unescape_string_value(const QString &v)
{
    QString out;
    for (qsizetype i = 0; i < v.size(); ++i) {
        // A lone trailing backslash is copied as it is.
        if (v[i] != u'\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        const QChar n = v[++i];
        switch (n.unicode()) {
        case u's': out += u' '; break;
        case u'n': out += u'\n'; break;
        case u't': out += u'\t'; break;
        case u'r': out += u'\r'; break;
        case u'\\': out += u'\\'; break;
        default: out += u'\\'; out += n;
        }
    }
    return out;
}

// Only keys inside the [Desktop Entry] group count, and a later Exec= there overwrites an earlier
// one. The key must be written exactly "Exec=" with no space before the equals sign. Returns empty
// when the file cannot be opened or has no Exec.
QString read_exec(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    bool in_entry = false;
    QString exec;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            // Any other group header, such as a desktop action, ends the entry group.
            in_entry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (in_entry && line.startsWith(QStringLiteral("Exec=")))
            exec = line.mid(5);
    }
    return exec;
}
}  // namespace

// Every character that gets a backslash is also reserved, so an escaped value is always quoted.
// For example, /a$b becomes "/a\$b", and string escaping then writes "/a\\$b".
QString desktop_exec_quote(const QString &program)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString arg;
    bool quote = false;
    for (QChar c : program) {
        if (reserved.contains(c))
            quote = true;
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            arg += u'\\';
        arg += c;
        // % is not reserved, so /a%b stays unquoted as /a%%b.
        if (c == u'%')
            arg += u'%';
    }
    if (quote)
        arg = u'"' + arg + u'"';
    return escape_string_value(arg);
}

// Undoes the string escapes first, then the quoting, then the doubled percent signs. An unquoted
// value that holds a space or tab is a command with arguments and gives empty.
QString desktop_exec_unquote(const QString &exec)
{
    const QString v = unescape_string_value(exec);
    QString out;
    if (v.startsWith(u'"')) {
        qsizetype i = 1;
        for (; i < v.size() && v[i] != u'"'; ++i) {
            if (v[i] == u'\\' && i + 1 < v.size())
                ++i;
            out += v[i];
        }
        // i stops at the closing quote, which must be the last character. With "/a b" -x, i is 5
        // and the size is 9, so the result is empty.
        if (i != v.size() - 1)
            return QString();  // no closing quote, or more after it
    } else {
        if (v.contains(u' ') || v.contains(u'\t'))
            return QString();
        out = v;
    }
    out.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return out;
}

QString autostart_file()
{
    return config_dir(elevated_for()) + QStringLiteral("/autostart/") + QLatin1String(ENTRY_NAME);
}

// Creates the config and autostart directories when missing, and gives the desktop user only the
// ones made here. Existing directories keep their owner. Returns 0 on any failure before the entry
// is in place.
int autostart_set(const QString &program)
{
    const DesktopUser user = elevated_for();
    const QString config = config_dir(user);
    const QString dir = config + QStringLiteral("/autostart");
    // Existence is checked before mkpath, so the owner change below applies only to newly made
    // directories.
    const bool had_config = QFileInfo::exists(config);
    const bool had_dir = QFileInfo::exists(dir);
    if (!QDir().mkpath(dir))
        return 0;
    if (!had_config)
        give_to(user, config);
    if (!had_dir)
        give_to(user, dir);
    const QString file = dir + u'/' + QLatin1String(ENTRY_NAME);
    // QSaveFile writes a temporary file and renames it on commit, so a failed write leaves any
    // previous entry untouched.
    QSaveFile f(file);
    if (!f.open(QIODevice::WriteOnly))
        return 0;
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=PELVO\n"
                                        "Exec=%1\n"
                                        "Terminal=false\n")
                             .arg(desktop_exec_quote(program_path(program)));
    f.write(text.toUtf8());
    if (!f.commit())
        return 0;
    // The committed file is new and owned by this process, so it is handed to the user after the
    // rename.
    give_to(user, file);
    return 1;
}

int autostart_clear()
{
    const QString file = autostart_file();
    // QFileInfo::exists follows links, so a dangling symlink looks absent; the isSymLink test
    // still removes it. A missing file counts as success.
    if (!QFileInfo::exists(file) && !QFileInfo(file).isSymLink())
        return 1;
    return QFile::remove(file) ? 1 : 0;
}

int autostart_is_set(const QString &program)
{
    const QString exec = read_exec(autostart_file());
    if (exec.isEmpty())
        return 0;
    // The entry counts only when its Exec is exactly one argument equal to the path; any other
    // path or extra arguments give 0.
    return desktop_exec_unquote(exec) == program_path(program) ? 1 : 0;
}
