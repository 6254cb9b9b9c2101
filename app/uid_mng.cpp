// The device list dialog (template 139).
#include "uid_mng.h"

#include "device_list.h"
#include "dialog_units.h"
#include "uid_add.h"
#include "ui_hooks.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>

namespace {
// Column indexes of the tree; COL_NAME also carries each row's check box.
enum Column { COL_NAME, COL_SN, COL_USER };

// Buttons are not auto-default, so Enter in the dialog does not press whichever one has focus.
QPushButton *button(QWidget *parent, const DialogUnits &du, const char *text, int id, int x, int y)
{
    auto *b = new QPushButton(QLatin1String(text), parent);
    b->setAutoDefault(false);
    place(b, du, id, x, y, 50, 14);
    return b;
}
}  // namespace

CUidMng::CUidMng(DeviceList &devices, QWidget *parent) : QDialog(parent), devices_(devices)
{
    setWindowTitle(QStringLiteral("Device List"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const DialogUnits du = apply_template(this, 8, 355, 178);

    list_ = new QTreeWidget(this);
    place(list_, du, 1006, 0, 0, 282, 178);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setAllColumnsShowFocus(true);
    list_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Serial Number"),
                            QStringLiteral("Username")});
    // With the last section not stretched, the fixed widths below hold whatever the dialog's
    // width.
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionsMovable(false);
    list_->setColumnWidth(COL_NAME, 120);
    list_->setColumnWidth(COL_SN, 150);
    list_->setColumnWidth(COL_USER, 120);

    new_ = button(this, du, "New", 1010, 293, 15);
    delete_ = button(this, du, "Delete", 1011, 293, 35);
    import_ = button(this, du, "Import", 1019, 293, 67);
    export_ = button(this, du, "Export", 1018, 293, 87);
    setTabOrder(list_, new_);
    setTabOrder(new_, delete_);
    setTabOrder(delete_, import_);
    setTabOrder(import_, export_);

    // The row toggles on a click anywhere in it, once; the check box itself is
    // not separately clickable, so a click on it does not toggle twice.
    connect(list_, &QTreeWidget::itemClicked, this, &CUidMng::on_row_clicked);
    connect(new_, &QPushButton::clicked, this, &CUidMng::on_new);
    connect(delete_, &QPushButton::clicked, this, &CUidMng::on_delete);
    connect(import_, &QPushButton::clicked, this, &CUidMng::on_import);
    connect(export_, &QPushButton::clicked, this, &CUidMng::on_export);

    // Filling runs last, once the columns and headers exist.
    fill_list();
}

// Rebuilds every row from devices_; deleted entries are skipped and each row is inserted at the
// top, so rows appear in reverse of the entries' order.
void CUidMng::fill_list()
{
    list_->clear();
    for (int i = 0; i < devices_.count(); ++i) {
        const DeviceEntry &e = devices_.entries[i];
        if (e.deleted)
            continue;
        auto *item = new QTreeWidgetItem({e.name, e.sn, e.user});
        // Without Qt::ItemIsUserCheckable the box changes only through on_row_clicked.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        item->setCheckState(COL_NAME, Qt::Unchecked);
        list_->insertTopLevelItem(0, item);
    }
}

void CUidMng::on_row_clicked(QTreeWidgetItem *item)
{
    // Flips the row's mark between checked and unchecked; a null item is ignored.
    if (!item)
        return;
    item->setCheckState(COL_NAME,
                        item->checkState(COL_NAME) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void CUidMng::on_new()
{
    CUidAdd add(devices_, this);
    // The list is rebuilt only when the add dialog accepted, that is when an entry was added.
    if (add.exec() == QDialog::Accepted)
        fill_list();
}

void CUidMng::on_delete()
{
    bool any = false;
    // Rows stay put through the loop because the list is rebuilt only after it; each checked row
    // deletes the entry matching its SN and username, not its name.
    for (int row = 0; row < list_->topLevelItemCount(); ++row) {
        const QTreeWidgetItem *item = list_->topLevelItem(row);
        if (item->checkState(COL_NAME) != Qt::Checked)
            continue;
        devices_.devices_delete(item->text(COL_SN), item->text(COL_USER));
        any = true;
    }
    // Refilling only when something was checked leaves the marks and selection alone otherwise.
    if (any)
        fill_list();
}

void CUidMng::on_import()
{
    const QString path = file_dialog(this, FileDialogKind::Open);
    if (path.isEmpty())
        return;
    // The list is rebuilt after every import, whatever the import did.
    devices_.devices_import(path);
    fill_list();
}

void CUidMng::on_export()
{
    const QString path = file_dialog(this, FileDialogKind::Save);
    if (path.isEmpty())
        return;
    // Export changes nothing on screen, so no refill follows.
    devices_.devices_export(path);
}
