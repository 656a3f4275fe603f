// The decision which file events count as a change worth backing up. Plain
// logic over one event's path, flags and file-id presence, shared by every
// event source. Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace mf {
namespace watch {

// Item flags, with the values of the macOS event stream.
constexpr std::uint32_t ItemCreated = 0x100;
constexpr std::uint32_t ItemRemoved = 0x200;
constexpr std::uint32_t ItemInodeMetaMod = 0x400;
constexpr std::uint32_t ItemRenamed = 0x800;
constexpr std::uint32_t ItemModified = 0x1000;
// The flags that make an event reportable: created, renamed or modified.
constexpr std::uint32_t ReportMask = ItemCreated | ItemRenamed | ItemModified;

// True when an event on path, seen by the watch on root, is to be reported:
// it carries a file id (an item event, not a stream-level notice), path is
// not empty and differs from root, and flags has a bit of ReportMask. It
// asks nothing of the file system, which may not answer (a share whose
// server went away) and would hold every root's events: whether the entry
// is still there is decided by the folder's own change threads, which drop
// what has gone.
bool shouldReport(const std::string& root, const std::string& path, std::uint32_t flags, bool hasFileId);

}  // namespace watch
}  // namespace mf
