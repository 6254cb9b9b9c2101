// Where the client keeps its settings: one INI file of system scope
// (organisation "QIRVA", application "VPNClient"), readable by its owner only,
// since it holds passwords in plain text.
#pragma once

#include <QSettings>
#include <QString>
#include <memory>
#include <optional>

std::unique_ptr<QSettings> settings_open();
// Writes the file out and narrows it to the owner; true when nothing failed.
bool settings_commit(QSettings &settings);

// The values the main window keeps. A missing option value stays unset so
// that loading leaves its check box as it was.
struct StoredSettings {
    QString uuid;
    QString user;
    QString pass;
    std::optional<bool> save;
    std::optional<bool> autoconnect;
    std::optional<bool> default_route;
};

StoredSettings settings_read();
// "PASS" gets the password only when save is set.
bool settings_write(const QString &uuid, const QString &user, const QString &pass,
                    bool save, bool autoconnect, bool default_route);

// Decimal value of a stored flag text as the C library reads it: optional
// blanks and sign, then digits up to the first non-digit; 0 when none.
int flag_text_value(const QString &text);
