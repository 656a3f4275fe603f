/*
 * Pure decisions over a path and a few flags: nothing is stored between calls. The temporary-name
 * tests and path comparisons are left to mf::filesystem, and only isClientOwnFile reads globals.
 */
#include "fs/WalkRules.h"

#include "base/Globals.h"
#include "fs/FileSystem.h"

namespace walkrules {

bool entersDirectory(Walk /*walk*/, const std::string& path) {
  // Nothing in the temporary directory is ever backed up or counted.
  return !mf::filesystem::isSystemTemp(path);
}

Decision decide(Walk walk, const std::string& path, bool isDirectory) {
  switch (walk) {
    case Walk::FullScan:
    case Walk::ChangeWalk: {
      const bool temporary = mf::filesystem::isTempEntry(path, isDirectory);
      return Decision{!temporary, isDirectory && !temporary};
    }
    case Walk::Statistics: {
      const bool temporary = mf::filesystem::isTempEntry(path, isDirectory);
      // A temporary directory named here yields {false, true}, where the two walks above yield
      // {false, false}.
      return Decision{!isDirectory && !temporary, isDirectory};
    }
    case Walk::ChangeEvent:
      // The temporary-name test applies to non-directories only.
      return Decision{isDirectory || !mf::filesystem::isTemp(path), isDirectory};
  }
  // Only a value outside the enumerators gets here; it is neither kept nor walked.
  return Decision{};
}

// ReportMask is 0x1900, so a lone ItemRemoved (0x200) gives 0 and is dropped, while ItemRemoved
// with ItemRenamed (0xA00) leaves 0x800 and passes.
bool reportsEvent(const std::string& root, const std::string& path, std::uint32_t flags, bool hasFileId) {
  return hasFileId && (flags & ReportMask) != 0 && !path.empty() && path != root;
}

bool isClientOwnFile(const std::string& path) {
  for (const std::string& name : g_vecFilter) {
    const std::string candidate = mf::filesystem::toNativeSeparators(g_localConfigPath_ + name);
    if (mf::filesystem::isDir(candidate)) {
      if (mf::filesystem::isSubsetPath(candidate, path)) return true;
    } else if (candidate == path) {
      return true;
    }
  }
  return false;
}

}  // namespace walkrules
