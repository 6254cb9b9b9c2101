// Message boxes and file dialogs of the client go through these two
// functions, so that a test can answer them without a blocking window.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

enum class FileDialogKind { Open, Save };

using MessageBoxHandler = std::function<QMessageBox::StandardButton(
    QWidget *parent, const QString &text, QMessageBox::Icon icon, QMessageBox::StandardButtons buttons)>;
using FileDialogHandler = std::function<QString(QWidget *parent, FileDialogKind kind)>;

// Shows text with the given icon and buttons; returns the button pressed.
QMessageBox::StandardButton message_box(QWidget *parent, const QString &text,
                                        QMessageBox::Icon icon = QMessageBox::Warning,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);
// The chosen path of a text-file dialog, empty when cancelled.
QString file_dialog(QWidget *parent, FileDialogKind kind);

// Replace the handlers (an empty function restores the real dialogs).
void set_message_box_handler(MessageBoxHandler handler);
void set_file_dialog_handler(FileDialogHandler handler);
