/*
 * Judges one event by its values alone: flags 0x1200 pass through 0x1000, 0x200 alone fails.
 */
#include "watch/EventDecision.h"

#include "fs/FileSystem.h"

namespace mf {
namespace watch {

bool shouldReport(const std::string& root, const std::string& path, std::uint32_t flags, bool hasFileId) {
  return hasFileId && (flags & ReportMask) != 0 && !path.empty() && path != root;
}

}  // namespace watch
}  // namespace mf
