// Settings values, the autostart entry, the single-instance lock and the
// --server option.
#include "app_test_env.h"
#include "autostart.h"
#include "main_app.h"
#include "settings_store.h"
#include "single_instance.h"

#include <QtTest>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

// Every test runs against the scratch environment in env, whose path() is the root that the
// expected autostart and lock paths below are built from.
class SettingsTest : public QObject {
    Q_OBJECT
    ScratchEnv env;

private slots:
    // Qt Test calls init before each test function, so each function starts from a fresh scratch
    // environment.
    void init() { env.reset(); }
    // SUDO_USER and PKEXEC_UID change the directory that autostart_file() returns, so they are
    // removed after each function; otherwise a value set by autostart_belongs_to_the_desktop_user
    // would redirect the autostart entries of later tests.
    void cleanup()
    {
        qunsetenv("SUDO_USER");
        qunsetenv("PKEXEC_UID");
    }

    void settings_round_trip_data();
    void settings_round_trip();
    void missing_values_stay_unset();
    void flag_text_value_data();
    void flag_text_value();

    void autostart_set_clear_and_moved_program();
    void exec_quoting_data();
    void exec_quoting();
    void autostart_belongs_to_the_desktop_user();

    void single_instance_lock();
    void stale_lock_does_not_block();

    void server_option_data();
    void server_option();
};

// The two rows give each of save, autoconnect and route both a true and a false value.
void SettingsTest::settings_round_trip_data()
{
    QTest::addColumn<bool>("save");
    QTest::addColumn<bool>("autoconnect");
    QTest::addColumn<bool>("route");
    QTest::newRow("remember password") << true << true << false;
    QTest::newRow("forget password") << false << false << true;
}

void SettingsTest::settings_round_trip()
{
    QFETCH(bool, save);
    QFETCH(bool, autoconnect);
    QFETCH(bool, route);
    // A non-ASCII uuid and a password with a space check that the text comes back unchanged.
    QVERIFY(settings_write(QStringLiteral("序列-1"), "bob", "pa ss", save, autoconnect, route));

    const StoredSettings st = settings_read();
    QCOMPARE(st.uuid, QStringLiteral("序列-1"));
    QCOMPARE(st.user, QStringLiteral("bob"));
    // With save false the password is not kept: the read returns an empty string, and the raw PASS
    // value below is "".
    QCOMPARE(st.pass, save ? QStringLiteral("pa ss") : QString());
    QCOMPARE(st.save, std::optional<bool>(save));
    QCOMPARE(st.autoconnect, std::optional<bool>(autoconnect));
    QCOMPARE(st.default_route, std::optional<bool>(route));

    // Raw access checks the stored form: the flags are kept as the texts "1" and "0".
    auto raw = settings_open();
    QCOMPARE(raw->value("SAVE").toString(), save ? "1" : "0");
    QCOMPARE(raw->value("PASS").toString(), save ? "pa ss" : "");
    const QFileInfo file(raw->fileName());
    QVERIFY(file.fileName() == "VPNClient.ini" && file.dir().dirName() == "QIRVA");
    // Masking out the group and other read and write bits must leave nothing, because the file can
    // hold the password.
    QCOMPARE(QFile::permissions(raw->fileName()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                                    QFileDevice::WriteGroup | QFileDevice::WriteOther),
             QFileDevice::Permissions());
}

void SettingsTest::missing_values_stay_unset()
{
    // Nothing has been written yet, so the strings are empty and the flag optionals hold no value
    // rather than false.
    const StoredSettings st = settings_read();
    QVERIFY(st.uuid.isEmpty() && st.user.isEmpty() && st.pass.isEmpty());
    QVERIFY(!st.save && !st.autoconnect && !st.default_route);

    // Overlong texts are stored cut to 255 characters.
    QVERIFY(settings_write(QString(300, u'x'), "", "", false, false, false));
    QCOMPARE(settings_read().uuid.size(), 255);
}

// The rows show the parse: leading spaces are skipped, digits are read up to the first other
// character, and a minus sign is accepted, so " 12x" gives 12 and "-3" gives -3; text with no
// leading digits, such as "" or "yes", gives 0.
void SettingsTest::flag_text_value_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("one") << "1" << 1;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("letters") << "yes" << 0;
    QTest::newRow("digits then letters") << " 12x" << 12;
    QTest::newRow("negative") << "-3" << -3;
}

void SettingsTest::flag_text_value()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    QCOMPARE(::flag_text_value(text), value);
}

// The program path need not exist; only the text of the entry is checked.
void SettingsTest::autostart_set_clear_and_moved_program()
{
    const QString program = "/opt/pelvo/bin/pelvo";
    QCOMPARE(autostart_is_set(program), 0);
    // autostart_clear returns 1 even when there is no entry to remove.
    QCOMPARE(autostart_clear(), 1);  // nothing to remove

    QCOMPARE(autostart_set(program), 1);
    // The entry is KELMO.desktop in the autostart directory under the config home of the scratch
    // environment.
    QCOMPARE(autostart_file(), env.path() + "/home/.config/autostart/KELMO.desktop");
    const QString text = QString::fromUtf8(read_file(autostart_file()));
    // A path with no special characters goes on the Exec line as it is; on failure the whole file
    // text is printed.
    QVERIFY2(text.startsWith("[Desktop Entry]\n") && text.contains("\nExec=/opt/pelvo/bin/pelvo\n"),
             qPrintable(text));
    QCOMPARE(autostart_is_set(program), 1);
    // autostart_is_set compares the Exec path exactly and with case, so a moved or differently
    // cased program counts as not set.
    QCOMPARE(autostart_is_set("/opt/pelvo/bin/pelvo-old"), 0);  // the program moved
    QCOMPARE(autostart_is_set("/opt/pelvo/bin/PELVO"), 0);

    QCOMPARE(autostart_clear(), 1);
    QVERIFY(!QFile::exists(autostart_file()));
    QCOMPARE(autostart_is_set(program), 0);

    // Default: this program's own path.
    QCOMPARE(autostart_set(), 1);
    // With no argument both calls use QCoreApplication::applicationFilePath(), so each reports the
    // entry as set.
    QCOMPARE(autostart_is_set(QCoreApplication::applicationFilePath()), 1);
    QCOMPARE(autostart_is_set(), 1);

    // Without XDG_CONFIG_HOME the entry goes to ~/.config.
    const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    // A config home that holds no entry makes the check return 0, which shows that the variable is
    // read.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(env.path() + "/elsewhere"));
    QCOMPARE(autostart_is_set(), 0);
    qunsetenv("XDG_CONFIG_HOME");
    QCOMPARE(autostart_is_set(), 1);
    qputenv("XDG_CONFIG_HOME", xdg);
}

void SettingsTest::exec_quoting_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("exec");
    // A space makes the path wrapped in double quotes. Inside the quotes, '"' and '$' are each
    // preceded by two backslashes (the C++ literal "\\\\" is two characters). A '%' is doubled and
    // needs no quotes.
    QTest::newRow("plain") << "/usr/bin/pelvo" << "/usr/bin/pelvo";
    QTest::newRow("space") << "/home/a b/pelvo" << "\"/home/a b/pelvo\"";
    QTest::newRow("quote and dollar") << "/x/\"$y/pelvo" << "\"/x/\\\\\"\\\\$y/pelvo\"";
    QTest::newRow("percent") << "/x/100%/pelvo" << "/x/100%%/pelvo";
}

void SettingsTest::exec_quoting()
{
    QFETCH(QString, path);
    QFETCH(QString, exec);
    // Quote and unquote must be exact inverses on each row, and an entry written with the raw path
    // must be found again with it.
    QCOMPARE(desktop_exec_quote(path), exec);
    QCOMPARE(desktop_exec_unquote(exec), path);
    QCOMPARE(autostart_set(path), 1);
    QCOMPARE(autostart_is_set(path), 1);
    // An Exec line that carries an argument unquotes to an empty string, so it never matches a
    // program path.
    QCOMPARE(desktop_exec_unquote(exec + " --extra"), QString());
}

void SettingsTest::autostart_belongs_to_the_desktop_user()
{
    const struct passwd *nobody = getpwnam("nobody");
    // The test runs only as root with an account named nobody.
    if (geteuid() != 0 || !nobody)
        QSKIP("needs root and a user 'nobody'");
    const QString expected = QFile::decodeName(nobody->pw_dir) + "/.config/autostart/KELMO.desktop";
    // SUDO_USER names the user and PKEXEC_UID gives the numeric uid; each alone points the entry
    // into that user's home.
    qputenv("SUDO_USER", "nobody");
    QCOMPARE(autostart_file(), expected);
    qunsetenv("SUDO_USER");
    qputenv("PKEXEC_UID", QByteArray::number(nobody->pw_uid));
    QCOMPARE(autostart_file(), expected);
}

void SettingsTest::single_instance_lock()
{
    // The lock file is KELMOClient in the scratch directory.
    SingleInstance first;
    QCOMPARE(first.path(), env.path() + "/KELMOClient");
    QVERIFY(first.acquire());
    // A second acquire on the same object succeeds, but a second object in the same process is
    // refused, so the lock is held per object.
    QVERIFY(first.acquire());
    SingleInstance second;
    QVERIFY(!second.acquire());
}

void SettingsTest::stale_lock_does_not_block()
{
    const QString dir = env.path() + "/stale";
    QDir().mkpath(dir);
    // The forked child takes the lock and calls _exit, which skips destructors, so the lock file
    // is left behind.
    const pid_t child = fork();
    if (child == 0) {
        SingleInstance crashed(dir);
        _exit(crashed.acquire() ? 0 : 1);  // ends without releasing the lock
    }
    int status = 0;
    // The exit status 0 confirms that the child really held the lock before it ended.
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QVERIFY(QFile::exists(dir + "/KELMOClient"));
    // The file still exists, yet a new object gets the lock, so a leftover file alone does not
    // block.
    SingleInstance next(dir);
    QVERIFY(next.acquire());
}

// When no port is given the rows expect 8888. A bare IPv6 address is read whole as the host, so an
// IPv6 address needs brackets to carry a port. A port must be in 1..65535, the host must not be
// empty, and after ']' only ":port" may follow.
void SettingsTest::server_option_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("name") << "rv.example.org" << true << "rv.example.org" << 8888;
    QTest::newRow("name and port") << "rv.example.org:9000" << true << "rv.example.org" << 9000;
    QTest::newRow("ipv4 and port") << "127.0.0.1:18888" << true << "127.0.0.1" << 18888;
    QTest::newRow("bare ipv6") << "2001:db8::1" << true << "2001:db8::1" << 8888;
    QTest::newRow("bracketed ipv6 and port") << "[::1]:7000" << true << "::1" << 7000;
    QTest::newRow("bracketed ipv6") << "[::1]" << true << "::1" << 8888;
    QTest::newRow("port zero") << "host:0" << false << "" << 0;
    QTest::newRow("port too big") << "host:70000" << false << "" << 0;
    QTest::newRow("no host") << ":9000" << false << "" << 0;
    QTest::newRow("empty") << "" << false << "" << 0;
    QTest::newRow("junk after bracket") << "[::1]x" << false << "" << 0;
}

void SettingsTest::server_option()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QString, host);
    QFETCH(int, port);
    // On failure parse_server must leave server as it was, so host is compared with before and
    // port with 8888.
    ServerAddress server = default_server();
    QCOMPARE(server.port, 8888);
    const ServerAddress before = server;
    QCOMPARE(parse_server(text, server), ok);
    QCOMPARE(server.host, ok ? host : before.host);
    QCOMPARE(int(server.port), ok ? port : 8888);
}

QTEST_GUILESS_MAIN(SettingsTest)
#include "settings_test.moc"
