/*
 * Storage for the shared variables: until start-up and login write them, the strings are empty,
 * the user id is 0 and the logout flag is false.
 */
#include "base/Globals.h"

std::string g_applicationName_;
std::string g_websokcet;
std::string g_localConfigPath_;
std::atomic<std::int64_t> g_uid{0};
std::atomic<bool> g_logout_{false};

const std::vector<std::string> g_vecFilter = {
    "lockfile",
    "log",
    "backup.provider.log",
    "main.log",
    "main.old.log",
    "config.json",
    "sentry/scope_v2.json",
    "kelvra-download.db",
    "kelvra-upload.db",
    "kelvra-backup-disk-upload.db",
    "kelvra-backup-disk-upload.db-wal",
    "kelvra-backup-disk-upload.db-shm",
    "Cache",
    "Cookies-journal",
};
