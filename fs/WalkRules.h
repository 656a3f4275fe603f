// The rules by which the agent treats what it finds in a folder, as plain
// decisions over one entry, so that its walks share one walker (TreeWalker)
// and its change events the same rules, and differ only here:
//
//   walk         system temp dir  temporary entry                      directory
//   FullScan     not entered      not kept, its subtree not walked     kept, walked
//   ChangeWalk   not entered      not kept, its subtree not walked     kept, walked
//   Statistics   not entered      a file not counted; a directory      not counted, walked
//                                 walked (its files are counted)
//   ChangeEvent  not taken        a file not kept; a directory kept    kept, walked
//                                 and walked
//
// "Kept" is submitted (FullScan, ChangeWalk, ChangeEvent) or counted
// (Statistics: files and other non-directories only). Where a walk places
// file watches, it also walks what it does not keep (see BackupDir), so that
// every directory of a tree is watched.
//
// A ChangeEvent is one changed path the watcher reported: reportsEvent says
// which events are reported, isClientOwnFile which paths are the desktop
// client's own files (never backed up from a change), entersDirectory
// whether a changed path is taken at all, and decide what the folder's change
// thread does with the entry it finds there. Stateless; callable from any
// thread.
#pragma once

#include <cstdint>
#include <string>

namespace walkrules {

enum class Walk { FullScan, ChangeWalk, Statistics, ChangeEvent };

struct Decision {
  bool keep = false;     // submitted, or counted
  bool descend = false;  // for a directory: walk into it
};

// Whether a walk lists the directory at path at all; for a ChangeEvent,
// whether the changed path is taken at all.
bool entersDirectory(Walk walk, const std::string& path);
// What a walk does with one entry it listed (for a ChangeEvent, with the
// entry found at the changed path; a path that no longer exists counts as a
// non-directory).
Decision decide(Walk walk, const std::string& path, bool isDirectory);

// Change events. Item flags, with the values of the macOS event stream.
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
bool reportsEvent(const std::string& root, const std::string& path, std::uint32_t flags, bool hasFileId);

// True when path is one of the desktop client's own files below its
// configuration directory (g_localConfigPath_ + a name of g_vecFilter, in
// list order): a name that is a directory there covers everything inside it,
// any other name only the path itself.
bool isClientOwnFile(const std::string& path);

}  // namespace walkrules
