// Saved-gateway list: parsing, storing, adding, deleting, file exchange.
#include "device_list.h"

#include "settings_store.h"

#include <QFile>

namespace {
constexpr int STORED_BYTES_MAX = DEVICE_TEXT_MAX * 2;

void append_utf16le(QByteArray &out, const QString &text)
{
    for (QChar c : text) {
        const char16_t u = c.unicode();
        out.append(static_cast<char>(u & 0xff));
        out.append(static_cast<char>(u >> 8));
    }
}

// Code units of a UTF-16LE byte run up to its first zero unit; an odd last
// byte is no unit.
QString text_from_utf16le(const char *data, qsizetype bytes)
{
    QString out;
    for (qsizetype i = 0; i + 1 < bytes; i += 2) {
        const char16_t u = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                                 static_cast<unsigned char>(data[i + 1]) << 8);
        if (u == 0)
            break;
        out.append(QChar(u));
    }
    return out;
}

QString entry_line(const DeviceEntry &e)
{
    return e.sn + u'|' + e.user + u'|' + e.password + u'|' + e.name + u'\n';
}

// One field of a stored line: the characters up to the stop character, at
// most max of them. Returns false for an empty field; sets *cut when the field
// went on past max (the reading of the line ends there).
bool scan_field(const QString &line, qsizetype &pos, QChar stop, int max, QString &out, bool &cut)
{
    const qsizetype start = pos;
    while (pos < line.size() && line[pos] != stop && pos - start < max)
        ++pos;
    if (pos == start)
        return false;
    out = line.mid(start, pos - start);
    cut = pos < line.size() && line[pos] != stop;
    return true;
}
}  // namespace

QString field_text(const QString &text, int max)
{
    if (text.size() <= max)
        return text;
    QString out = text.left(max);
    if (out.back().isHighSurrogate())
        out.chop(1);
    return out;
}

int DeviceList::live_count() const
{
    int n = 0;
    for (int i = 0; i < count_; ++i)
        n += entries[i].deleted == 0;
    return n;
}

// Reads one line into the slot at count_; it counts when serial number, user
// name and password are there. Fields end at a bar, the name at a line feed.
bool DeviceList::read_line(const QString &piece)
{
    DeviceEntry &e = entries[count_];
    e = DeviceEntry{};
    QString *fields[] = {&e.sn, &e.user, &e.password};
    qsizetype pos = 0;
    int read = 0;
    bool cut = false;
    bool bar = false;  // a bar followed the last field read
    for (QString *f : fields) {
        if (!scan_field(piece, pos, u'|', DeviceEntry::FIELD_LEN, *f, cut))
            break;
        ++read;
        bar = !cut && pos < piece.size();
        if (!bar)
            break;
        ++pos;
    }
    if (read < 3) {
        e = DeviceEntry{};
        return false;
    }
    if (bar)
        scan_field(piece, pos, u'\n', DeviceEntry::NAME_LEN, e.name, cut);
    ++count_;
    return true;
}

int DeviceList::load_bytes(const QByteArray &value)
{
    count_ = 0;
    const QString text = text_from_utf16le(value.constData(),
                                           std::min<qsizetype>(value.size(), STORED_BYTES_MAX));
    if (text.isEmpty())
        return 0;
    for (const QString &piece : text.split(u'\n')) {
        if (count_ >= DEVICE_SLOTS)
            break;
        read_line(piece);
    }
    return count_;
}

int DeviceList::devices_load()
{
    auto s = settings_open();
    return load_bytes(s->value("UUIDS_LIST").toByteArray());
}

QByteArray DeviceList::stored_bytes() const
{
    QString text;
    for (int i = 0; i < count_; ++i) {
        if (entries[i].deleted)
            continue;
        const QString line = entry_line(entries[i]);
        if (text.size() + line.size() >= DEVICE_TEXT_MAX)
            break;
        text += line;
    }
    QByteArray out;
    out.reserve(text.size() * 2 + 2);
    append_utf16le(out, text);
    out.append('\0');
    out.append('\0');
    return out;
}

bool DeviceList::devices_save()
{
    auto s = settings_open();
    if (!s->isWritable())
        return false;
    s->setValue("UUIDS_LIST", stored_bytes());
    return settings_commit(*s);
}

// Drops deleted entries so that a list full of entries but not of live entries
// can take new ones.
void DeviceList::compact()
{
    int out = 0;
    for (int i = 0; i < count_; ++i) {
        if (entries[i].deleted)
            continue;
        if (out != i)
            entries[out] = std::move(entries[i]);
        ++out;
    }
    for (int i = out; i < count_; ++i)
        entries[i] = DeviceEntry{};
    count_ = out;
}

int DeviceList::devices_add(const QString &sn, const QString &user, const QString &password,
                            const QString &name)
{
    const QString bounded_name = field_text(name, DeviceEntry::NAME_LEN);
    for (int i = 0; i < count_; ++i)
        if (!entries[i].deleted && entries[i].name == bounded_name)
            return DEVICE_NAME_TAKEN;
    if (count_ >= DEVICE_SLOTS)
        compact();
    if (count_ >= DEVICE_SLOTS)
        return DEVICE_LIST_FULL;
    DeviceEntry &e = entries[count_];
    e.sn = field_text(sn, DeviceEntry::FIELD_LEN);
    e.user = field_text(user, DeviceEntry::FIELD_LEN);
    e.password = field_text(password, DeviceEntry::FIELD_LEN);
    e.name = bounded_name;
    e.deleted = 0;
    ++count_;
    devices_save();
    return DEVICE_ADDED;
}

void DeviceList::devices_delete(const QString &sn, const QString &user)
{
    bool any = false;
    for (int i = 0; i < count_; ++i) {
        if (entries[i].sn == sn && entries[i].user == user) {
            entries[i].deleted = 1;
            any = true;
        }
    }
    if (any)
        devices_save();
}

void DeviceList::devices_import(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = f.readAll();
    f.close();
    count_ = 0;
    // Pieces of at most 255 code units, each ending after a line feed when
    // one comes first; a zero unit ends the text of its piece.
    QString piece;
    auto take = [&] {
        if (count_ < DEVICE_SLOTS) {
            const qsizetype zero = piece.indexOf(QChar(u'\0'));
            if (zero >= 0)
                piece.truncate(zero);
            // The line feed ends the line; it never becomes part of a field.
            if (piece.endsWith(u'\n'))
                piece.chop(1);
            if (read_line(piece))
                entries[count_ - 1].deleted = 0;
        }
        piece.clear();
    };
    for (qsizetype i = 0; i + 1 < bytes.size() && count_ < DEVICE_SLOTS; i += 2) {
        const char16_t u = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 static_cast<unsigned char>(bytes[i + 1]) << 8);
        piece.append(QChar(u));
        if (u == u'\n' || piece.size() == DEVICE_FILE_PIECE)
            take();
    }
    if (!piece.isEmpty())
        take();
    devices_save();
}

void DeviceList::devices_export(const QString &path) const
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    QByteArray out;
    for (int i = 0; i < count_; ++i)
        if (!entries[i].deleted)
            append_utf16le(out, entry_line(entries[i]));
    f.write(out);
}
