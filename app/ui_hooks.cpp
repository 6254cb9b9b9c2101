// The real message boxes and file dialogs, and their replaceable handlers.
#include "ui_hooks.h"

#include <QFileDialog>

namespace {
// Both start empty, so the real dialogs are used until a handler is set.
MessageBoxHandler message_handler;
FileDialogHandler file_handler;

const char *const APP_CAPTION = "PELVO";
const char *const TEXT_FILTER = "Text Files (*.txt);;All Files (*.*)";
}  // namespace

QMessageBox::StandardButton message_box(QWidget *parent, const QString &text, QMessageBox::Icon icon,
                                        QMessageBox::StandardButtons buttons)
{
    if (message_handler)
        return message_handler(parent, text, icon, buttons);
    QMessageBox box(icon, QLatin1String(APP_CAPTION), text, buttons, parent);
    // exec() returns the value of the standard button pressed, hence the cast.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString file_dialog(QWidget *parent, FileDialogKind kind)
{
    if (file_handler)
        return file_handler(parent, kind);
    QFileDialog dialog(parent);
    dialog.setNameFilter(QLatin1String(TEXT_FILTER));
    // The suffix is added when a typed name has none, so a saved list ends in .txt.
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    if (kind == FileDialogKind::Save) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
    }
    // Cancel and an empty selection both give an empty string, which the callers take as
    // cancelled.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}

void set_message_box_handler(MessageBoxHandler handler)
{
    // An empty function makes the if test fail again, which restores the real box.
    message_handler = std::move(handler);
}

void set_file_dialog_handler(FileDialogHandler handler)
{
    file_handler = std::move(handler);
}
