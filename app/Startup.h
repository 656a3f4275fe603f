// Start-up steps of the agent that run on the main thread before the event
// loop: the rotating log, ending other copies of the agent, the descriptor
// limit and the reading of the command line and start-up document.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// Largest size of the active log file: 99 MiB.
constexpr std::size_t MAX_LOG_FILE_SIZE = 103809024;
// Number of rotated files kept beside the active one.
constexpr std::size_t MAX_LOG_FILES = 3;

// How often the log is flushed: 3 s, or KELVRA_LOG_FLUSH_SECONDS.
std::chrono::seconds logFlushInterval();

// Opens the rotating log (LogFileSink) and makes it the process's default
// logger named "KelvraBackupProvider", flushed every 3 seconds. Always
// returns 0. Until the file is open, and when it cannot be opened ("Log init
// failed: " and the directory or file that failed, with the system's
// reason), the default logger writes to standard error, never to standard
// output.
int initSpdLog();

// Ends (SIGKILL) every other process of the same real user whose argv[0] base
// name equals g_applicationName_. Reads the process table directly; no shell
// and no text from outside goes into a command. False when the process table
// cannot be read or a kill is refused.
bool singleInstance();

// Raises the soft limit of open descriptors to the hard limit, so deep trees
// (one open directory per level) do not run out of descriptors.
void raiseDescriptorLimit();

// The run flag read the way atoi reads it: optional sign and leading digits,
// 0 when there are none.
long readRunFlag(const char* text);

// Reads member "wHost" of the start-up document into *host. Logs
// "json parse error {}, content is not valid json: {}" and returns false when
// the document is not JSON, not an object, or has no string "wHost" (or one
// holding a NUL byte).
bool readStartupHost(const std::string& startupJson, std::string* host);

// "------备份盘进程退出------\r\n"
extern const char* const kExitLine;
