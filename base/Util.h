// Util: small platform helpers without state. All members are static,
// reentrant and callable from any thread.
#pragma once

#include <string>

class Util {
 public:
  // The user's home directory: KELVRA_BACKUP_HOME when set and not empty,
  // else the user database's entry of the real user id, else HOME, else "/"
  // (with an error line). Never ends with "/" unless it is "/".
  static std::string homeDirectory();
  // home + "/Library/Application Support"
  static std::string appDataPath();
  // home + "/Library/Application Support/kelvra/CPP"
  static std::string getUserDataPath();
  static int applicationPid();
  // Runs `command` through the shell and appends its standard output to
  // *output when output is not null. 0 when the output was read to its end,
  // -1 when the pipe could not be opened or was in error before the first
  // read, the size of the last block when a read failed midway. The command's
  // exit status is not part of the result.
  static int execCmd(const std::string& command, std::string* output);
};

// Full path of the agent's log file for the current home directory.
std::string logFilePath();
