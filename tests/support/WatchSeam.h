// A stand-in for inotify_add_watch that refuses some directories, for the
// add-watch seam of the file watcher's options.
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace testsupport {

// inotify_add_watch, except that while *refuse holds, a directory whose path
// contains `part` gets no watch and errno is `error`.
inline std::function<int(int, const char*, std::uint32_t)> addWatchRefusing(std::shared_ptr<std::atomic<bool>> refuse,
                                                                            std::string part, int error = ENOENT) {
  return [refuse = std::move(refuse), part = std::move(part), error](int fd, const char* path, std::uint32_t mask) {
    if (refuse->load() && std::string(path).find(part) != std::string::npos) {
      errno = error;
      return -1;
    }
    return inotify_add_watch(fd, path, mask);
  };
}

}  // namespace testsupport
