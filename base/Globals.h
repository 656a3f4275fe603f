// Process-wide variables shared by the subsystems.
//
// The strings are written once on the main thread before the event loop runs
// and only read afterwards. g_uid and g_logout_ change with every login and
// logout and are read by worker threads, so both are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Base name of the executable (argv[0] after its last "/").
extern std::string g_applicationName_;
// WebSocket URI of the push host, from member "wHost" of the start-up document.
extern std::string g_websokcet;
// The desktop client's configuration directory, with a trailing "/".
extern std::string g_localConfigPath_;
// Id of the logged-in user; written by login, read by the record lookup.
extern std::atomic<std::int64_t> g_uid;
// True from a logout or quit until the next complete login.
extern std::atomic<bool> g_logout_;
// Names below g_localConfigPath_ that belong to the desktop client itself and
// are never backed up. Filled during static initialisation, never changed.
extern const std::vector<std::string> g_vecFilter;
