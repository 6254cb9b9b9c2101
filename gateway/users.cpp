// Users file and password checks through libcrypt.
#include "users.h"

#include <crypt.h>
#include <cstring>
#include <fstream>

int users_load(const char *path, std::vector<UserEntry> *out) {
    std::ifstream in(path);
    if (!in) return -1;
    out->clear();
    std::string line;
    while (std::getline(in, line)) {
        // Lines saved with CRLF endings still match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':');
        // Lines with an empty name are skipped; the hash is all text after the first colon, so it
        // may hold colons itself.
        if (colon == 0 || colon == std::string::npos) continue;
        out->push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
    return int(out->size());
}

int users_check(const std::vector<UserEntry> &users, const char *name, const char *password) {
    if (!name || !password) return 0;
    for (const auto &u : users) {
        // Only the first line with this name is checked; a later duplicate of the name never
        // matches.
        if (u.name != name) continue;
        crypt_data data{};
        // The stored hash serves as the setting, so crypt_r reuses its method, cost and salt, and
        // the result equals it only for the right password. crypt_data is zeroed first because
        // crypt_r requires it initialised.
        const char *h = crypt_r(password, u.hash.c_str(), &data);
        // A failed hash comes back as a text starting with '*', never equal to a stored hash.
        return h && h[0] != '*' && u.hash == h ? 1 : 0;
    }
    return 0;
}

std::string users_hash_line(const char *name, const char *password) {
    // A name holding ':' or a newline would break the one-line "name:hash" form that users_load
    // reads.
    if (!name || !*name || strchr(name, ':') || strchr(name, '\n') || !password) return "";
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // A null prefix, count 0 and no random bytes ask libcrypt for its default method and cost and
    // its own randomness.
    if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt)) return "";
    crypt_data data{};
    const char *h = crypt_r(password, salt, &data);
    if (!h || h[0] == '*') return "";
    return std::string(name) + ":" + h;
}
