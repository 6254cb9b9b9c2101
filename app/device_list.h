// The saved gateways: up to 200 entries kept in the settings as one UTF-16LE
// text (value "UUIDS_LIST") and exchanged with other installations as text
// files of the same lines, "sn|user|password|name\n", without byte-order mark.
#pragma once

#include <QByteArray>
#include <QString>
#include <array>

struct DeviceEntry {
    static constexpr int NAME_LEN = 99;
    static constexpr int FIELD_LEN = 31;

    QString name;
    QString sn;
    QString user;
    QString password;
    int deleted = 0;
};

constexpr int DEVICE_SLOTS = 200;
// The stored text stays below this many UTF-16 code units.
constexpr int DEVICE_TEXT_MAX = 20480;
// One read of an imported file takes at most this many code units.
constexpr int DEVICE_FILE_PIECE = 255;

constexpr int DEVICE_ADDED = 1;
constexpr int DEVICE_NAME_TAKEN = 0;
constexpr int DEVICE_LIST_FULL = -1;

class DeviceList {
public:
    // Deleted entries keep their slot (and count in count()) until the list
    // is loaded or imported again; they are skipped everywhere else.
    std::array<DeviceEntry, DEVICE_SLOTS> entries;

    int count() const { return count_; }
    int live_count() const;

    int devices_load();
    bool devices_save();
    // DEVICE_ADDED (and saved), DEVICE_NAME_TAKEN when a live entry has this
    // name, DEVICE_LIST_FULL when 200 live entries leave no room.
    int devices_add(const QString &sn, const QString &user, const QString &password,
                    const QString &name);
    void devices_delete(const QString &sn, const QString &user);
    void devices_import(const QString &path);
    void devices_export(const QString &path) const;

    // The stored form: live lines followed by a zero code unit, as UTF-16LE.
    QByteArray stored_bytes() const;
    // Replaces the list with the entries of a stored value.
    int load_bytes(const QByteArray &value);

private:
    bool read_line(const QString &piece);
    void compact();
    int count_ = 0;
};

// Bounded copy of a text into a field of max code units (no half pair kept).
QString field_text(const QString &text, int max);
