#include "watch/RootCheck.h"

#include <sys/stat.h>

#include <cerrno>

#include "fs/FileSystem.h"
#include "fs/PathForm.h"
#include "watch/WatchTable.h"

namespace mf {
namespace watch {

std::optional<std::string> resolvedDirectory(const std::string& path) {
  std::optional<std::string> real = mf::filesystem::resolvedPath(path);
  if (real && !mf::filesystem::isDir(*real)) real.reset();
  return real;
}

RootAnswer lookAtRoot(const RootLook& look) {
  RootAnswer answer;
  if (look.gone) {
    answer.directory = resolvedDirectory(look.root);
    return answer;
  }
  struct stat st {};
  if (::stat(look.root.c_str(), &st) != 0) {
    // Nothing there, or a component that is no directory (any more): the
    // root left. Anything else is the file system failing to answer.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      answer.left = true;
    } else {
      answer.failed = true;
    }
    return answer;
  }
  answer.left = !S_ISDIR(st.st_mode) || (look.identified && (st.st_dev != look.device || st.st_ino != look.inode));
  if (!answer.left && !look.linked) return answer;
  answer.directory = resolvedDirectory(look.root);
  if (look.linked && !answer.left) {
    answer.left = !answer.directory || trimmedRoot(*answer.directory) != trimmedRoot(look.real);
  }
  return answer;
}

}  // namespace watch
}  // namespace mf
