// Start on logon: an XDG autostart entry "KELMO" in the configuration
// directory of the desktop user (the one who started the program, also when
// it runs through sudo or pkexec) whose Exec is this program's path.
#pragma once

#include <QString>

// The entry's file: <config>/autostart/KELMO.desktop.
QString autostart_file();
// 1 written, 0 when the entry cannot be written.
int autostart_set(const QString &program = QString());
// 1 removed (or nothing to remove), 0 when it cannot be removed.
int autostart_clear();
// 1 when the entry exists and its Exec names exactly this program path.
int autostart_is_set(const QString &program = QString());

// Exec value for one program path, quoted and escaped as desktop entries
// want it, and the reverse (empty when the value is not one plain argument).
QString desktop_exec_quote(const QString &program);
QString desktop_exec_unquote(const QString &exec);
