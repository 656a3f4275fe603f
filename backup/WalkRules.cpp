#include "backup/WalkRules.h"

#include "fs/FileSystem.h"

namespace walkrules {

bool entersDirectory(Walk /*walk*/, const std::string& path) {
  // Nothing in the temporary directory is ever backed up or counted.
  return !mf::filesystem::isSystemTemp(path);
}

Decision decide(Walk walk, const std::string& path, bool isDirectory) {
  const bool temporary = mf::filesystem::isTempEntry(path, isDirectory);
  switch (walk) {
    case Walk::FullScan:
    case Walk::ChangeWalk:
      return Decision{!temporary, isDirectory && !temporary};
    case Walk::Statistics:
      return Decision{!isDirectory && !temporary, isDirectory};
  }
  return Decision{};
}

}  // namespace walkrules
