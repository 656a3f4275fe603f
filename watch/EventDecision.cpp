#include "watch/EventDecision.h"

#include "fs/FileSystem.h"

namespace mf {
namespace watch {

bool shouldReport(const std::string& root, const std::string& path, std::uint32_t flags, bool hasFileId) {
  if (!hasFileId) return false;
  // The cheap tests first: the existence test is a system call per event.
  if ((flags & ReportMask) == 0 || path == root) return false;
  // The entry itself: a link whose target is missing is an entry too.
  return mf::filesystem::entryExists(path);
}

}  // namespace watch
}  // namespace mf
