// DirHandle: an open directory stream that closes itself.
#pragma once

#include <dirent.h>

#include <memory>

namespace mf::filesystem {

struct DirCloser {
  void operator()(DIR* dir) const {
    if (dir != nullptr) closedir(dir);
  }
};

using DirHandle = std::unique_ptr<DIR, DirCloser>;

}  // namespace mf::filesystem
