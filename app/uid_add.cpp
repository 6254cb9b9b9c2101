// The new-device dialog (template 140).
#include "uid_add.h"

#include "device_list.h"
#include "dialog_units.h"
#include "ui_hooks.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {
// Labels get id 0 and sit right-aligned against the edit they name.
QLabel *label(QWidget *parent, const DialogUnits &du, const char *text, int x, int y, int w, int h)
{
    auto *l = new QLabel(QLatin1String(text), parent);
    l->setAlignment(Qt::AlignRight | Qt::AlignTop);
    place(l, du, 0, x, y, w, h);
    return l;
}

// The maximum length is one of the DeviceEntry limits, so typing stops at that many characters.
QLineEdit *edit(QWidget *parent, const DialogUnits &du, int id, int max, int x, int y, int w, int h)
{
    auto *e = new QLineEdit(parent);
    e->setMaxLength(max);
    place(e, du, id, x, y, w, h);
    return e;
}
}  // namespace

CUidAdd::CUidAdd(DeviceList &devices, QWidget *parent) : QDialog(parent), devices_(devices)
{
    setWindowTitle(QStringLiteral("New Device"));
    // The flags keep a title, a system menu and a close button but no minimise or maximise
    // buttons.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    const DialogUnits du = apply_template(this, 8, 219, 133);

    label(this, du, "Name:", 29, 17, 49, 8);
    name_ = edit(this, du, 1007, DeviceEntry::NAME_LEN, 83, 16, 105, 14);
    label(this, du, "Serial Number:", 29, 39, 49, 8);
    sn_ = edit(this, du, 1008, DeviceEntry::FIELD_LEN, 83, 36, 105, 14);
    label(this, du, "Username:", 29, 61, 49, 8);
    user_ = edit(this, du, 1009, DeviceEntry::FIELD_LEN, 83, 57, 105, 14);
    label(this, du, "Password:", 29, 84, 49, 8);
    password_ = edit(this, du, 1010, DeviceEntry::FIELD_LEN, 83, 81, 105, 14);

    add_ = new QPushButton(QStringLiteral("Add"), this);
    place(add_, du, 1, 51, 109, 50, 14);
    // Add is the default button, so Enter in any field runs on_add; Cancel gives up auto-default
    // so focus on it does not take Enter.
    add_->setDefault(true);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    place(cancel_, du, 2, 117, 109, 50, 14);
    cancel_->setAutoDefault(false);

    // Tab runs through the fields top to bottom, then Add, then Cancel.
    setTabOrder(name_, sn_);
    setTabOrder(sn_, user_);
    setTabOrder(user_, password_);
    setTabOrder(password_, add_);
    setTabOrder(add_, cancel_);
    name_->setFocus();

    connect(add_, &QPushButton::clicked, this, &CUidAdd::on_add);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void CUidAdd::on_add()
{
    const QString sn = sn_->text();
    const QString user = user_->text();
    const QString password = password_->text();
    const QString name = name_->text();
    // Fields are checked in the order name, SN, user, password; the first empty one is reported
    // and the dialog stays open for correction.
    if (name.isEmpty()) {
        message_box(this, QStringLiteral("Please enter name!"));
        return;
    }
    if (sn.isEmpty()) {
        message_box(this, QStringLiteral("Please enter device's SN!"));
        return;
    }
    if (user.isEmpty()) {
        message_box(this, QStringLiteral("Please enter username!"));
        return;
    }
    if (password.isEmpty()) {
        message_box(this, QStringLiteral("Please enter password!"));
        return;
    }
    // Only DEVICE_ADDED closes the dialog with accept, which is what makes CUidMng::on_new refill
    // its list.
    switch (devices_.devices_add(sn, user, password, name)) {
    case DEVICE_ADDED:
        accept();
        break;
    case DEVICE_NAME_TAKEN:
        message_box(this, QStringLiteral("The name already exists!"));
        break;
    // Any result other than the two named is reported as a full list.
    default:
        message_box(this, QStringLiteral("The device list is full!"));
        break;
    }
}
