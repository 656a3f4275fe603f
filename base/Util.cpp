/*
 * Works out the home directory afresh on each call and derives the data and log paths from it by
 * plain concatenation; it also collects a shell command's output through a pipe.
 */
#include "base/Util.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <spdlog/spdlog.h>

#include "base/ErrnoText.h"

namespace {

// Stops at one character, so "/home/u//" becomes "/home/u" but "//" becomes "/", not an empty
// path.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "/" joined with a relative tail must not give "//tail".
std::string join(const std::string& home, const char* tail) { return (home == "/" ? std::string() : home) + tail; }

}  // namespace

std::string Util::homeDirectory() {
  const char* configured = std::getenv("KELVRA_BACKUP_HOME");
  if (configured != nullptr && configured[0] != '\0') return withoutTrailingSlashes(configured);

  // getpwuid_r: several threads build these paths at once.
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggestion, hence the fixed size. The strings of entry point
  // into this buffer, so it has to live until pw_dir has been copied.
  std::string buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A return of 0 with found still null means the user id has no entry, so both are checked. A
  // failed lookup, such as a buffer too small, falls through to HOME as well.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return withoutTrailingSlashes(found->pw_dir);
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return withoutTrailingSlashes(home);
  spdlog::error("no home directory for uid {}: no user database entry and HOME is {}, using /", getuid(),
                home == nullptr ? "unset" : "empty");
  return "/";
}

std::string Util::appDataPath() { return join(homeDirectory(), "/Library/Application Support"); }

std::string Util::getUserDataPath() { return join(homeDirectory(), "/Library/Application Support/kelvra/CPP"); }

// Paths already use the native separator here.
std::string logFilePath() { return Util::getUserDataPath() + "/Logs/backup.provider.log"; }

int Util::applicationPid() { return static_cast<int>(getpid()); }

int Util::execCmd(const std::string& command, std::string* output) {
  // Closed (and the command waited for) on every way out.
  const std::unique_ptr<FILE, int (*)(FILE*)> owned(popen(command.c_str(), "r"), pclose);
  FILE* const pipe = owned.get();
  if (pipe == nullptr) {
    spdlog::error("popen failed, errno: {}", errnoText(errno));
    return -1;
  }
  int result = 0;
  if (std::feof(pipe) != 0) {
    result = 0;
  } else if (std::ferror(pipe) != 0) {
    result = -1;
  } else {
    char block[4096];
    for (;;) {
      size_t count = std::fread(block, 1, sizeof block, pipe);
      // Appended before the end and error checks, because the block that meets either one may
      // still hold bytes, and these belong to the output.
      if (output != nullptr) output->append(block, count);
      if (std::feof(pipe) != 0) {
        result = 0;
        break;
      }
      if (std::ferror(pipe) != 0) {
        result = static_cast<int>(count);
        break;
      }
    }
  }
  return result;
}
