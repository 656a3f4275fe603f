// RootCheck: what the watcher's root checker asks the file system about a
// watched root, and the answer. inotify says nothing when a parent of a
// root is renamed (the root's own directory is not), nor when a link on its
// path is made to point elsewhere: the root's path then leads to another
// directory, or to none, while its watches follow the old one. So the path
// of every root is looked at now and then and compared with the directory
// its watch was placed on (device and inode), and where its links led.
//
// Stateless functions; lookAtRoot asks the file system and may wait as long
// as it takes (the checker calls it on a BoundedCall).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace mf {
namespace watch {

struct RootLook {
  std::string root;   // the root's registered path
  bool gone = false;  // it went away: is a directory there again?
  // Reached through links: where they led when it was watched.
  bool linked = false;
  std::string real;
  // The directory its own watch was placed on.
  bool identified = false;
  dev_t device = 0;
  ino_t inode = 0;
};

struct RootAnswer {
  // The file system failed to say (EIO, a share gone away): nothing follows.
  bool failed = false;
  // The path leads to no directory now, or to another one than the root's.
  bool left = false;
  // Where the path leads now, links followed, when that is a directory; told
  // for a root that went away and for one that left.
  std::optional<std::string> directory;
};

RootAnswer lookAtRoot(const RootLook& look);

// The directory a root's path names now, every link followed; none when it
// names no directory. May wait as long as the file system takes.
std::optional<std::string> resolvedDirectory(const std::string& path);

}  // namespace watch
}  // namespace mf
