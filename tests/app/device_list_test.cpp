// Saved-gateway list: stored value, line rules, limits, add/delete, files.
#include "app_test_env.h"
#include "device_list.h"
#include "settings_store.h"

#include <QtTest>

namespace {
// Live entries as "sn", "user", "password", "name" groups of four.
QStringList live(const DeviceList &list)
{
    QStringList out;
    // Walks every slot up to count(), deleted ones included, and keeps only those not flagged
    // deleted. The result is one flat list of four fields per entry, so expected values can be
    // compared field by field.
    for (int i = 0; i < list.count(); ++i) {
        const DeviceEntry &e = list.entries[i];
        if (!e.deleted)
            out << e.sn << e.user << e.password << e.name;
    }
    return out;
}

// Reads the raw bytes stored under the key DeviceList is expected to write. Tests can then check
// the exact UTF-16LE encoding and the trailing zero unit, not just what a load gives back.
QByteArray stored_value()
{
    return settings_open()->value("UUIDS_LIST").toByteArray();
}

// sync() writes the value out at once, so the settings object that devices_load opens on its own
// sees these bytes.
void store_value(const QByteArray &bytes)
{
    auto s = settings_open();
    s->setValue("UUIDS_LIST", bytes);
    s->sync();
}

// Builds n lines of the form "SN0|user|pw|name 0\n". The same index goes into the serial and the
// name, so names stay distinct and entries[i].sn shows which line landed in slot i.
QString lines(int n, const QString &prefix = "SN")
{
    QString text;
    for (int i = 0; i < n; ++i)
        text += QStringLiteral("%1%2|user|pw|name %2\n").arg(prefix).arg(i);
    return text;
}
}  // namespace

class DeviceListTest : public QObject {
    Q_OBJECT
    ScratchEnv env;

private slots:
    void init() { env.reset(); }

    void stored_lines_data();
    void stored_lines();
    void load_stops_at_200_entries();
    void save_and_load_round_trip();
    void saved_text_stays_below_limit();
    void add_checks_live_names();
    void full_list_refuses_unless_deleted_slots_free_it();
    void delete_removes_every_match();
    void import_replaces_list_data();
    void import_replaces_list();
    void import_edge_cases();
    void export_writes_live_entries_only();
};

void DeviceListTest::stored_lines_data()
{
    // Each row pairs stored text with the expected flat field list. expected.size() / 4 is the
    // entry count devices_load must return, so an empty list means it must return 0.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    const QString a31(31, u'a'), a32(32, u'a'), n99(99, u'n'), n120(120, u'n');
    QTest::newRow("four fields") << "SN1|bob|pw|Office\n" << QStringList{"SN1", "bob", "pw", "Office"};
    QTest::newRow("empty name kept") << "SN1|bob|pw|\n" << QStringList{"SN1", "bob", "pw", ""};
    QTest::newRow("no name field") << "SN1|bob|pw\n" << QStringList{"SN1", "bob", "pw", ""};
    QTest::newRow("empty user dropped") << "SN1||pw|Office\nSN2|u|p|n\n" << QStringList{"SN2", "u", "p", "n"};
    QTest::newRow("empty serial dropped") << "|bob|pw|Office\n" << QStringList{};
    QTest::newRow("empty password dropped") << "SN1|bob||Office\n" << QStringList{};
    QTest::newRow("bars inside name") << "SN1|bob|pw|a|b||c\n" << QStringList{"SN1", "bob", "pw", "a|b||c"};
    QTest::newRow("last line without feed") << "SN1|bob|pw|A\nSN2|eve|x|B"
                                            << QStringList{"SN1", "bob", "pw", "A", "SN2", "eve", "x", "B"};
    // Only the line feed splits lines, so with CRLF the carriage return stays at the end of the
    // name.
    QTest::newRow("carriage return stays in name") << "SN1|bob|pw|A\r\n" << QStringList{"SN1", "bob", "pw", "A\r"};
    QTest::newRow("31 characters fit") << a31 + "|" + a31 + "|" + a31 + "|" + n99 + "\n"
                                       << QStringList{a31, a31, a31, n99};
    QTest::newRow("overlong serial drops line") << a32 + "|bob|pw|A\n" << QStringList{};
    // An overlong serial drops the whole line, but a 32-unit password keeps its first 31 units.
    // The rest of that line, name included, is lost, which leaves an empty name.
    QTest::newRow("overlong password ends line there")
        << "SN1|bob|" + a32 + "|A\n" << QStringList{"SN1", "bob", a31, ""};
    QTest::newRow("overlong name cut") << "SN1|bob|pw|" + n120 + "\n" << QStringList{"SN1", "bob", "pw", n99};
    QTest::newRow("non-latin text") << QStringLiteral("序列|用户|密码|办公室 ✓\n")
                                    << QStringList{"序列", "用户", "密码", "办公室 ✓"};
    QTest::newRow("empty") << "" << QStringList{};
}

void DeviceListTest::stored_lines()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    // Appends two zero bytes, one zero UTF-16 unit, as the saved form carries (see
    // save_and_load_round_trip).
    store_value(utf16le_bytes(text) + QByteArray(2, '\0'));
    DeviceList list;
    QCOMPARE(list.devices_load(), expected.size() / 4);
    QCOMPARE(live(list), expected);
}

void DeviceListTest::load_stops_at_200_entries()
{
    DeviceList list;
    store_value(utf16le_bytes(lines(200)) + QByteArray(2, '\0'));
    QCOMPARE(list.devices_load(), 200);
    QCOMPARE(list.entries[199].sn, QStringLiteral("SN199"));

    // The same list object is loaded again. 230 lines still give 200 entries, with SN199 in the
    // last slot, so the extra lines are ignored rather than appended or wrapped over earlier
    // slots.
    store_value(utf16le_bytes(lines(230)) + QByteArray(2, '\0'));
    QCOMPARE(list.devices_load(), 200);
    QCOMPARE(list.entries[199].sn, QStringLiteral("SN199"));

    // A value that is not zero-terminated and ends in half a code unit.
    store_value(utf16le_bytes("SN1|bob|pw|A") + QByteArray(1, 'x'));
    // Without a zero unit, parsing ends at the value's end. The lone trailing byte is discarded,
    // so the one unterminated line still loads with name "A".
    QCOMPARE(list.devices_load(), 1);
    QCOMPARE(list.entries[0].name, QStringLiteral("A"));
}

void DeviceListTest::save_and_load_round_trip()
{
    DeviceList list;
    QCOMPARE(list.devices_add("SN1", "bob", "pw", "Office"), DEVICE_ADDED);
    QCOMPARE(list.devices_add(QStringLiteral("序列"), "eve", "p|w?", QStringLiteral("a|b ✓")), DEVICE_ADDED);
    QCOMPARE(list.devices_add("SN3", "carl", "x", "Gone"), DEVICE_ADDED);
    // SN3 is added and then deleted, so the exact stored bytes show that deleted slots are not
    // written.
    list.devices_delete("SN3", "carl");

    // Exactly the live lines, UTF-16LE, with the terminating zero.
    QByteArray expected = utf16le_bytes(QStringLiteral("SN1|bob|pw|Office\n序列|eve|p|w?|a|b ✓\n"));
    expected.append('\0').append('\0');
    QCOMPARE(stored_value(), expected);
    // Masks down to the permission bits. The settings file must be readable and writable by its
    // owner only, with no group or other access.
    QCOMPARE(QFileInfo(settings_open()->fileName()).permissions() & 0x7777,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);

    // A fresh DeviceList has only the stored value to go on, so this checks the round trip through
    // the settings file.
    DeviceList again;
    QCOMPARE(again.devices_load(), 2);
    // A password with a bar does not survive the line format: the bar splits it.
    QCOMPARE(live(again), (QStringList{"SN1", "bob", "pw", "Office", "序列", "eve", "p", "w?|a|b ✓"}));
}

void DeviceListTest::saved_text_stays_below_limit()
{
    // 196-character lines: 104 of them make 20384 characters, a 105th would
    // reach 20480.
    DeviceList list;
    const QString f(31, u'f');
    // All 120 adds report DEVICE_ADDED even though only 104 lines survive. The limit is applied to
    // the saved text, not to the add.
    for (int i = 0; i < 120; ++i)
        QCOMPARE(list.devices_add(f, f, f, QStringLiteral("%1").arg(i, 99, 10, QChar(u'0'))), DEVICE_ADDED);
    const QByteArray value = stored_value();
    // Each line is 31+1+31+1+31+1+99+1 = 196 units. 104 lines give 20384 units, which is 40768
    // bytes, plus 2 zero bytes: 40770.
    QCOMPARE(value.size(), 104 * 196 * 2 + 2);
    DeviceList again;
    // A reload gives 104, so entries past the saved text are lost once the list is loaded again.
    QCOMPARE(again.devices_load(), 104);
}

void DeviceListTest::add_checks_live_names()
{
    DeviceList list;
    QCOMPARE(list.devices_add("SN1", "bob", "pw", "Office"), DEVICE_ADDED);
    QCOMPARE(list.devices_add("SN2", "eve", "pw", "Office"), DEVICE_NAME_TAKEN);
    // Name comparison is case-sensitive: "office" is accepted next to "Office".
    QCOMPARE(list.devices_add("SN2", "eve", "pw", "office"), DEVICE_ADDED);
    list.devices_delete("SN1", "bob");
    // Deleting SN1 frees the name "Office" at once, because only live entries are compared.
    QCOMPARE(list.devices_add("SN2", "eve", "pw", "Office"), DEVICE_ADDED);
    QCOMPARE(list.count(), 3);  // the deleted slot stays until the next load
    QCOMPARE(live(list), (QStringList{"SN2", "eve", "pw", "office", "SN2", "eve", "pw", "Office"}));

    // Overlong input is cut to the field sizes.
    QCOMPARE(list.devices_add(QString(40, u's'), "u", "p", QString(150, u'n')), DEVICE_ADDED);
    // The new entry is in slot 3 because the deleted slot 0 is still kept. Its serial is cut to 31
    // units and its name to 99, the same limits stored_lines checks.
    QCOMPARE(list.entries[3].sn.size(), 31);
    QCOMPARE(list.entries[3].name.size(), 99);
}

void DeviceListTest::full_list_refuses_unless_deleted_slots_free_it()
{
    DeviceList list;
    for (int i = 0; i < DEVICE_SLOTS; ++i)
        QCOMPARE(list.devices_add(QString::number(i), "u", "p", QString::number(i)), DEVICE_ADDED);
    // A full list refuses the add and leaves count() unchanged.
    QCOMPARE(list.devices_add("X", "u", "p", "X"), DEVICE_LIST_FULL);
    QCOMPARE(list.count(), DEVICE_SLOTS);

    list.devices_delete("7", "u");
    // With slot 7 deleted the add succeeds. The deleted slot is compacted away, later entries
    // shift down by one (entries[7] now holds "8"), and X lands in the last slot.
    QCOMPARE(list.devices_add("X", "u", "p", "X"), DEVICE_ADDED);
    QCOMPARE(list.count(), DEVICE_SLOTS);
    QCOMPARE(list.live_count(), DEVICE_SLOTS);
    QCOMPARE(list.entries[DEVICE_SLOTS - 1].name, QStringLiteral("X"));
    QCOMPARE(list.entries[7].name, QStringLiteral("8"));
    DeviceList again;
    // A reload finds DEVICE_SLOTS entries, so the compacted list was saved.
    QCOMPARE(again.devices_load(), DEVICE_SLOTS);
}

void DeviceListTest::delete_removes_every_match()
{
    DeviceList list;
    list.devices_add("SN1", "bob", "pw", "A");
    list.devices_add("SN1", "bob", "other", "B");
    list.devices_add("SN1", "eve", "pw", "C");
    list.devices_add("SN2", "bob", "pw", "D");
    const QByteArray before = stored_value();
    list.devices_delete("SN9", "bob");
    // Deleting a pair that matches nothing leaves the stored bytes exactly as they were.
    QCOMPARE(stored_value(), before);
    list.devices_delete("SN1", "bob");
    // Matching uses serial and user together. Both SN1/bob entries go whatever their password,
    // while SN1/eve and SN2/bob stay.
    QCOMPARE(live(list), (QStringList{"SN1", "eve", "pw", "C", "SN2", "bob", "pw", "D"}));
    DeviceList again;
    again.devices_load();
    QCOMPARE(live(again), live(list));
}

void DeviceListTest::import_replaces_list_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("expected");
    // Import files are UTF-16LE with no zero terminator. Each expected list is the whole live list
    // after the import has replaced the earlier entry.
    QTest::newRow("lines") << utf16le_bytes("S1|u1|p1|One\nS2|u2|p2|Two\n")
                           << QStringList{"S1", "u1", "p1", "One", "S2", "u2", "p2", "Two"};
    // A leading U+FEFF is kept as part of the first serial, not stripped, and the CR stays in the
    // name as it does in stored lines.
    QTest::newRow("byte-order mark kept in first serial")
        << utf16le_bytes(QStringLiteral("\uFEFFS1|u1|p1|One\r\nS2|u2|p2|Two"))
        << QStringList{QStringLiteral("\uFEFFS1"), "u1", "p1", "One\r", "S2", "u2", "p2", "Two"};
    // The three-field line gets an empty name. "bad line" has no bars and the last line has an
    // empty serial, so both are dropped.
    QTest::newRow("three fields, no line feed in password")
        << utf16le_bytes("S1|u1|p1\nbad line\n|u|p|n\n") << QStringList{"S1", "u1", "p1", ""};
    // A 300-unit line is read as a piece of 255 and one of 45 units.
    QTest::newRow("long line read in pieces")
        << utf16le_bytes("S1|u1|p1|" + QString(246, u'n') + "S2|u2|p2|" + QString(36, u'm') + "\n")
        << QStringList{"S1", "u1", "p1", QString(99, u'n'), "S2", "u2", "p2", QString(36, u'm')};
    // An empty file still replaces the list, leaving it empty.
    QTest::newRow("empty file") << QByteArray() << QStringList{};
    QTest::newRow("odd trailing byte") << utf16le_bytes("S1|u1|p1|One") + "x"
                                       << QStringList{"S1", "u1", "p1", "One"};
}

void DeviceListTest::import_replaces_list()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, expected);
    DeviceList list;
    // OLD is added first so that every row also checks that the import throws away the earlier
    // entries.
    list.devices_add("OLD", "u", "p", "Old");
    const QString path = env.path() + "/import.txt";
    write_file(path, file);
    list.devices_import(path);
    QCOMPARE(live(list), expected);
    DeviceList again;
    // Reloading into a new object shows the import was saved, not just held in memory.
    again.devices_load();
    QCOMPARE(live(again), expected);
}

void DeviceListTest::import_edge_cases()
{
    DeviceList list;
    list.devices_add("OLD", "u", "p", "Old");
    // A missing file leaves the list as it was, OLD included.
    list.devices_import(env.path() + "/missing.txt");
    QCOMPARE(live(list), (QStringList{"OLD", "u", "p", "Old"}));

    const QString path = env.path() + "/many.txt";
    write_file(path, utf16le_bytes(lines(250)));
    list.devices_import(path);
    // Only the first DEVICE_SLOTS lines are kept, in file order; SN199 in slot 199 shows nothing
    // was reordered.
    QCOMPARE(list.count(), DEVICE_SLOTS);
    QCOMPARE(list.entries[199].sn, QStringLiteral("SN199"));

    // Names are not checked on import.
    write_file(path, utf16le_bytes("S1|u|p|Same\nS2|u|p|Same\n"));
    list.devices_import(path);
    // Both "Same" entries stay live, whereas devices_add would refuse the second one.
    QCOMPARE(list.live_count(), 2);
}

void DeviceListTest::export_writes_live_entries_only()
{
    DeviceList list;
    list.devices_add("S1", "bob", "secret", "One");
    list.devices_add("S2", "eve", "x", "Two");
    list.devices_add(QStringLiteral("序"), "bob", "pw", QStringLiteral("Drei ✓"));
    list.devices_delete("S2", "eve");
    const QString path = env.path() + "/export.txt";
    // The file already holds longer content, so the exact comparison below shows the export
    // truncates the file rather than writing over its start.
    write_file(path, "previous content that is longer than the export");
    list.devices_export(path);
    // Only live entries are written, in slot order, as UTF-16LE with no zero terminator and no
    // byte-order mark.
    QCOMPARE(read_file(path), utf16le_bytes(QStringLiteral("S1|bob|secret|One\n序|bob|pw|Drei ✓\n")));

    DeviceList other;
    other.devices_import(path);
    // Importing the exported file rebuilds the same live list.
    QCOMPARE(live(other), live(list));

    // No directories are created for the target path, so no file appears there.
    list.devices_export(env.path() + "/no/such/dir/x.txt");
    QVERIFY(!QFile::exists(env.path() + "/no/such/dir/x.txt"));
}

QTEST_GUILESS_MAIN(DeviceListTest)
#include "device_list_test.moc"
