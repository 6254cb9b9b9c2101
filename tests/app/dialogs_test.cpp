// The device list dialogs: layout from dialog units, input checks, row order,
// check marks, delete, import and export.
#include "app_test_env.h"
#include "device_list.h"
#include "dialog_units.h"
#include "uid_add.h"
#include "uid_mng.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

namespace {
// Flattens each row into name/serial/user, so both row order and column contents can be compared
// in one go.
QStringList rows(const QTreeWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = list->topLevelItem(i);
        out << item->text(0) + "/" + item->text(1) + "/" + item->text(2);
    }
    return out;
}

void click_row(QTreeWidget *list, int row)
{
    // Clicks the centre of the row, away from its check box, to show that a click anywhere on the
    // row toggles the check.
    const QRect r = list->visualItemRect(list->topLevelItem(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
}

void fill(CUidAdd &dlg, const QString &name, const QString &sn, const QString &user, const QString &pw)
{
    // Finds the edits by object name, in the order name, serial, user, password that the field
    // list in add_checks_input_data follows.
    dlg.findChild<QLineEdit *>("1007")->setText(name);
    dlg.findChild<QLineEdit *>("1008")->setText(sn);
    dlg.findChild<QLineEdit *>("1009")->setText(user);
    dlg.findChild<QLineEdit *>("1010")->setText(pw);
}
}  // namespace

class DialogsTest : public QObject {
    Q_OBJECT
    ScratchEnv env;

private slots:
    void init() { env.reset(); }

    void dialog_units_data();
    void dialog_units();
    void templates_in_dialog_units();

    void add_checks_input_data();
    void add_checks_input();
    void add_refuses_duplicate_and_full();

    void list_shows_newest_first();
    void click_toggles_check_and_delete_removes_matches();
    void new_button_adds_through_add_dialog();
    void import_and_export_through_file_dialogs();
};

void DialogsTest::dialog_units_data()
{
    // Pixels are du * base_x / 4 across and du * base_y / 8 down, with halves rounded up. For
    // example, 50 * 6 / 4 = 75 and 50 * 13 / 8 = 81.25, which gives 81; 5 * 6 / 4 and 5 * 12 / 8
    // are both 7.5, which gives 8.
    QTest::addColumn<int>("base_x");
    QTest::addColumn<int>("base_y");
    QTest::addColumn<int>("du");
    QTest::addColumn<int>("px_x");
    QTest::addColumn<int>("px_y");
    QTest::newRow("Tahoma 8") << 6 << 13 << 50 << 75 << 81;   // 81.25
    QTest::newRow("halves round up") << 6 << 12 << 5 << 8 << 8;  // 7.5 both
    QTest::newRow("zero") << 7 << 14 << 0 << 0 << 0;
    QTest::newRow("larger font") << 7 << 14 << 161 << 282 << 282;  // 281.75
}

void DialogsTest::dialog_units()
{
    QFETCH(int, base_x);
    QFETCH(int, base_y);
    QFETCH(int, du);
    QFETCH(int, px_x);
    QFETCH(int, px_y);
    DialogUnits units;
    units.base_x = base_x;
    units.base_y = base_y;
    QCOMPARE(units.x(du), px_x);
    QCOMPARE(units.y(du), px_y);
}

void DialogsTest::templates_in_dialog_units()
{
    DeviceList devices;
    CUidAdd add(devices);
    // The base units come from the dialog's own font, so these geometry checks hold for whatever
    // font the platform supplies.
    const DialogUnits a = DialogUnits::for_font(add.font());
    QVERIFY(a.base_x > 0 && a.base_y > 0);
    QCOMPARE(add.windowTitle(), QStringLiteral("New Device"));
    QCOMPARE(add.size(), a.size(219, 133));
    QCOMPARE(add.findChild<QLineEdit *>("1007")->geometry(), a.rect(83, 16, 105, 14));
    QCOMPARE(add.findChild<QPushButton *>("2")->text(), QStringLiteral("Cancel"));
    QVERIFY(add.findChild<QPushButton *>("1")->isDefault());

    CUidMng mng(devices);
    const DialogUnits m = DialogUnits::for_font(mng.font());
    QCOMPARE(mng.windowTitle(), QStringLiteral("Device List"));
    QCOMPARE(mng.size(), m.size(355, 178));
    QCOMPARE(mng.findChild<QPushButton *>("1018")->geometry(), m.rect(293, 87, 50, 14));
    QCOMPARE(mng.list()->objectName(), QStringLiteral("1006"));
    // Column 1's width is compared in plain pixels, not converted from dialog units.
    QCOMPARE(mng.list()->columnWidth(1), 150);
    const QTreeWidgetItem *header = mng.list()->headerItem();
    QCOMPARE((QStringList{header->text(0), header->text(1), header->text(2)}),
             (QStringList{"Name", "Serial Number", "Username"}));
}

void DialogsTest::add_checks_input_data()
{
    QTest::addColumn<QStringList>("fields");  // name, sn, user, password
    QTest::addColumn<QString>("message");
    // The first empty field decides the single message, so "no serial" shows only the serial
    // message even though user and password are empty too.
    QTest::newRow("all empty") << QStringList{"", "", "", ""} << "Please enter name!";
    QTest::newRow("no serial") << QStringList{"N", "", "", ""} << "Please enter device's SN!";
    QTest::newRow("no user") << QStringList{"N", "S", "", "p"} << "Please enter username!";
    QTest::newRow("no password") << QStringList{"N", "S", "u", ""} << "Please enter password!";
    // Only emptiness is checked, so single spaces pass and are stored unchanged as the name and
    // password.
    QTest::newRow("blanks count as text") << QStringList{" ", " ", " ", " "} << "";
    QTest::newRow("complete") << QStringList{"N", "S", "u", "p"} << "";
}

void DialogsTest::add_checks_input()
{
    QFETCH(QStringList, fields);
    QFETCH(QString, message);
    MessageCapture messages;
    DeviceList devices;
    CUidAdd dlg(devices);
    fill(dlg, fields[0], fields[1], fields[2], fields[3]);
    dlg.findChild<QPushButton *>("1")->click();
    if (message.isEmpty()) {
        QCOMPARE(messages.texts, QStringList());
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(devices.live_count(), 1);
        QCOMPARE(devices.entries[0].name, fields[0]);
        QCOMPARE(devices.entries[0].password, fields[3]);
    } else {
        QCOMPARE(messages.texts, QStringList{message});
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        // A refused add writes nothing. count() includes deleted slots, so 0 means no slot was
        // touched at all.
        QCOMPARE(devices.count(), 0);
    }
}

void DialogsTest::add_refuses_duplicate_and_full()
{
    MessageCapture messages;
    DeviceList devices;
    devices.devices_add("S0", "u", "p", "Office");
    CUidAdd dlg(devices);
    fill(dlg, "Office", "S1", "u1", "p1");
    dlg.findChild<QPushButton *>("1")->click();
    QCOMPARE(messages.texts, QStringList{"The name already exists!"});
    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    // The typed text is kept after the refusal, so the user can correct the name without typing
    // everything again.
    QCOMPARE(dlg.findChild<QLineEdit *>("1008")->text(), QStringLiteral("S1"));
    QCOMPARE(devices.count(), 1);

    // Fills the remaining slots directly through the list, with distinct names so none of them is
    // refused.
    for (int i = 1; i < DEVICE_SLOTS; ++i)
        devices.devices_add("S", "u", "p", QString::number(i));
    fill(dlg, "New", "S1", "u1", "p1");
    dlg.findChild<QPushButton *>("1")->click();
    QCOMPARE(messages.texts.last(), QStringLiteral("The device list is full!"));
    QCOMPARE(devices.count(), DEVICE_SLOTS);

    // The edits hold what the list can keep.
    QCOMPARE(dlg.findChild<QLineEdit *>("1007")->maxLength(), 99);
    QCOMPARE(dlg.findChild<QLineEdit *>("1010")->maxLength(), 31);
    // This password edit shows its text in plain form, unlike the main window's password field.
    QCOMPARE(dlg.findChild<QLineEdit *>("1010")->echoMode(), QLineEdit::Normal);
}

void DialogsTest::list_shows_newest_first()
{
    DeviceList devices;
    devices.devices_add("S1", "u1", "p", "First");
    devices.devices_add("S2", "u2", "p", "Second");
    devices.devices_add("S3", "u3", "p", "Gone");
    devices.devices_add("S4", "u4", "p", "Third");
    devices.devices_delete("S3", "u3");
    CUidMng dlg(devices);
    // Rows are newest first and deleted slots are skipped, so S3 does not appear between S4 and
    // S2.
    QCOMPARE(rows(dlg.list()), (QStringList{"Third/S4/u4", "Second/S2/u2", "First/S1/u1"}));
    for (int i = 0; i < 3; ++i)
        QCOMPARE(dlg.list()->topLevelItem(i)->checkState(0), Qt::Unchecked);
}

void DialogsTest::click_toggles_check_and_delete_removes_matches()
{
    DeviceList devices;
    devices.devices_add("S1", "bob", "p", "A");
    devices.devices_add("S1", "bob", "q", "B");
    devices.devices_add("S2", "bob", "p", "C");
    CUidMng dlg(devices);
    // The dialog must be shown and exposed so that visualItemRect returns real positions for the
    // mouse clicks.
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QTreeWidget *list = dlg.list();
    auto *del = dlg.findChild<QPushButton *>("1011");

    del->click();  // nothing checked: nothing happens
    QCOMPARE(devices.live_count(), 3);

    // Row 1 is B because rows are newest first: C, B, A.
    click_row(list, 1);  // "B"
    QCOMPARE(list->topLevelItem(1)->checkState(0), Qt::Checked);
    click_row(list, 1);
    QCOMPARE(list->topLevelItem(1)->checkState(0), Qt::Unchecked);
    // A click on the check box itself toggles it once too.
    const QRect r = list->visualItemRect(list->topLevelItem(1));
    // Left edge plus 8 lands on the check box. The check must flip exactly once, not once for the
    // box and again for the row click.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 8, r.center().y()));
    QCOMPARE(list->topLevelItem(1)->checkState(0), Qt::Checked);

    del->click();  // removes A and B: same serial number and user name
    QCOMPARE(rows(list), QStringList{"C/S2/bob"});
    // A fresh load shows the delete was saved. Deleted slots are compacted on load, so C sits at
    // index 0.
    DeviceList stored;
    stored.devices_load();
    QCOMPARE(stored.live_count(), 1);
    QCOMPARE(stored.entries[0].name, QStringLiteral("C"));
}

void DialogsTest::new_button_adds_through_add_dialog()
{
    MessageCapture messages;
    DeviceList devices;
    devices.devices_add("S1", "u1", "p", "First");
    CUidMng dlg(devices);
    // The add dialog runs modally, so the reply is queued on a zero-delay timer. It fires inside
    // the modal loop and works on the active modal widget.
    auto answer = [](const QString &name) {
        QTimer::singleShot(0, [name] {
            auto *add = qobject_cast<CUidAdd *>(QApplication::activeModalWidget());
            QVERIFY(add);
            fill(*add, name, "S9", "u9", "p9");
            add->findChild<QPushButton *>("1")->click();
            if (add->isVisible())  // refused: leave with Cancel
                add->findChild<QPushButton *>("2")->click();
        });
    };
    answer("Second");
    dlg.findChild<QPushButton *>("1010")->click();
    // The click returns only after the add dialog closes, and the rows are rebuilt with the new
    // entry on top.
    QCOMPARE(rows(dlg.list()), (QStringList{"Second/S9/u9", "First/S1/u1"}));
    answer("First");
    dlg.findChild<QPushButton *>("1010")->click();
    // The duplicate "First" gets exactly one message, then Cancel leaves two rows.
    QCOMPARE(messages.texts, QStringList{"The name already exists!"});
    QCOMPARE(dlg.list()->topLevelItemCount(), 2);
}

void DialogsTest::import_and_export_through_file_dialogs()
{
    DeviceList devices;
    devices.devices_add("S1", "u1", "p", "First");
    CUidMng dlg(devices);
    QString chosen;
    QList<FileDialogKind> kinds;
    // Stands in for the real file dialogs: it records each dialog kind and returns whatever chosen
    // holds at that moment.
    set_file_dialog_handler([&](QWidget *, FileDialogKind kind) {
        kinds << kind;
        return chosen;
    });
    auto *import = dlg.findChild<QPushButton *>("1019");
    auto *export_ = dlg.findChild<QPushButton *>("1018");

    import->click();  // cancelled
    QCOMPARE(rows(dlg.list()), QStringList{"First/S1/u1"});

    chosen = env.path() + "/in.txt";
    write_file(chosen, utf16le_bytes("A1|x|y|Alpha\nB2|z|w|Beta\n"));
    import->click();
    // The import replaces First, and Beta shows above Alpha because rows are newest first.
    QCOMPARE(rows(dlg.list()), (QStringList{"Beta/B2/z", "Alpha/A1/x"}));

    chosen = env.path() + "/out.txt";
    export_->click();
    // The export writes slot order, oldest first, the reverse of the on-screen order.
    QCOMPARE(read_file(chosen), utf16le_bytes("A1|x|y|Alpha\nB2|z|w|Beta\n"));
    // Two opens and one save: the cancelled import still asked for a file.
    QCOMPARE(kinds, (QList<FileDialogKind>{FileDialogKind::Open, FileDialogKind::Open, FileDialogKind::Save}));
    // Clears the handler so it cannot outlive the local variables it captured by reference.
    set_file_dialog_handler(nullptr);
}

QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
