// The gateway's users file: one "user:hash" line each, the hash a crypt(3)
// string (yescrypt by default), so the file never holds a password.
#pragma once

#include <string>
#include <vector>

struct UserEntry {
    std::string name;
    std::string hash;
};

// Reads the file; lines that are empty, start with '#' or have no ':' are skipped.
// Returns the number of users, or -1 when the file cannot be read.
int users_load(const char *path, std::vector<UserEntry> *out);
// 1 when the user exists and the password matches its hash, else 0.
int users_check(const std::vector<UserEntry> &users, const char *name, const char *password);
// "name:hash" for a new line of the file, or an empty text on failure.
std::string users_hash_line(const char *name, const char *password);
