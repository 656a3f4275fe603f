// Reading the JSON bodies of the login and addPath commands, without acting
// on them: the commands apply what these return. Stateless and free of side
// effects apart from their error lines, so fuzzers and tests call them
// directly. Bodies come from outside: any text must give a result, never an
// exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/BackupDirInfo.h"

enum class BodyStatus {
  Ok,           // a JSON object (for addPath: with "backupDirs")
  NotJson,      // "parse json failed {}, content: {}" was logged
  NotAnObject,  // valid JSON, but not an object
  MissingList,  // addPath: no "backupDirs" ("invalid param \"backupDirs\"." was logged)
};

struct LoginBody {
  BodyStatus status = BodyStatus::Ok;
  // Each key present with its JSON type; a missing key or one of the wrong
  // type stays empty (and the login is incomplete).
  std::optional<std::string> workerPort;
  std::optional<std::string> pcHost;
  std::optional<std::string> platform;
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> uid;
  // The string elements of "defaultPaths"; other elements are logged and
  // skipped.
  std::vector<std::string> defaultPaths;

  bool complete() const { return workerPort && pcHost && platform && version && uid; }
};

struct AddPathBody {
  BodyStatus status = BodyStatus::Ok;
  // The folders to register, in order, up to the first invalid element.
  std::vector<backupDirInfo_t> folders;
  // Set when an element was invalid: its path, empty when it had none.
  std::optional<std::string> rejectedPath;
};

LoginBody readLoginBody(const std::string& body);
AddPathBody readAddPathBody(const std::string& body);
