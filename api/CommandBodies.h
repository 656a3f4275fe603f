// Reading the JSON bodies of the login and addPath commands and the targets
// of the GET commands, without acting on them: the commands apply what these
// return. Stateless and free of side effects apart from their error lines,
// so fuzzers and tests call them directly. Bodies and targets come from
// outside: any text must give a result, never an exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/BackupDirInfo.h"

enum class BodyStatus {
  Ok,           // a JSON object (for addPath: with "backupDirs")
  NotJson,      // "parse json failed {}, content: {}" was logged
  NotAnObject,  // valid JSON, but not an object
  MissingList,  // addPath: no "backupDirs" ("invalid param \"backupDirs\"." was logged)
};

struct LoginBody {
  BodyStatus status = BodyStatus::Ok;
  // Each key present with its JSON type; a missing key, one of the wrong type
  // or a string holding a NUL byte stays empty (and the login is incomplete).
  std::optional<std::string> workerPort;
  std::optional<std::string> pcHost;
  std::optional<std::string> platform;
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> uid;
  // The string elements of "defaultPaths" that are absolute paths, each in
  // its folder path form; other elements, relative paths and strings holding
  // a NUL byte are logged and skipped.
  std::vector<std::string> defaultPaths;

  bool complete() const { return workerPort && pcHost && platform && version && uid; }
};

struct AddPathBody {
  BodyStatus status = BodyStatus::Ok;
  // The folders to register, in order, up to the first invalid element, each
  // "backupDir" in its folder path form. "lastBackupTime" may be any JSON
  // number (negative ones become 0).
  std::vector<backupDirInfo_t> folders;
  // Set when an element was invalid (a member missing or of the wrong type,
  // a "backupDir" that is empty, relative or holds a NUL byte): its path,
  // empty when it had none.
  std::optional<std::string> rejectedPath;
};

LoginBody readLoginBody(const std::string& body);
AddPathBody readAddPathBody(const std::string& body);

// The pieces of a GET command's request target as received (percent escapes
// not decoded): split at every "?", then each piece URL-decoded on its own,
// so an escaped "?" (%3F) stays inside its piece. False when a piece does not
// decode (a "%" whose two bytes are cut by a "?").
bool readGetTarget(const std::string& rawTarget, std::vector<std::string>* parts);

// The folder path of a GET command: everything after the first "absPath=" of
// the query, later "&" parameters included, in its folder path form. False
// for a target without a query or with more than one "?", without
// "absPath=", or whose path holds a NUL byte (no file-system call could name
// it).
bool readAbsPath(const std::vector<std::string>& parts, std::string* path);

// The one form of a folder path that enters from outside: an absolute path
// in its lexical form (mf::filesystem::lexicalPath: "/a//b/./c/" and
// "/a/x/../b/c" are "/a/b/c"); a relative or empty path comes back as it is,
// and names no folder.
std::string folderPathForm(const std::string& path);
