/*
 * Normalises folder paths as plain text and, separately, asks the system where a path leads.
 * lexicalPath never touches the disk, while resolvedPath and namesDirectory follow links.
 * isSystemTempFolder takes both forms of a path from its caller.
 */
#include "fs/PathForm.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "fs/FileSystem.h"

namespace mf {
namespace filesystem {

bool isAbsolutePath(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string lexicalPath(const std::string& path) {
  if (!isAbsolutePath(path)) return path;
  std::string out;
  out.reserve(path.size());
  std::size_t begin = 0;
  // "/a/./b/../c/" grows out to "/a", then "/a/b", falls back to "/a" and ends as "/a/c".
  while (begin < path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::size_t length = end - begin;
    if (length == 0 || (length == 1 && path[begin] == '.')) {
      // "//" and "/./" add nothing
    } else if (length == 2 && path[begin] == '.' && path[begin + 1] == '.') {
      const std::size_t slash = out.rfind('/');
      // With out already empty there is no "/" to find, so ".." at the root changes nothing.
      out.resize(slash == std::string::npos ? 0 : slash);
    } else {
      out.push_back('/');
      out.append(path, begin, length);
    }
    begin = end + 1;
  }
  return out.empty() ? std::string("/") : out;
}

std::optional<std::string> resolvedPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool namesDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

bool isSystemTempFolder(const std::string& path, const std::string& resolved) {
  if (isSystemTemp(path) || isSystemTemp(resolved)) return true;
  const char* configured = std::getenv("TMPDIR");
  const std::string temp = (configured != nullptr && configured[0] != '\0') ? configured : "/tmp";
  const std::optional<std::string> realTemp = resolvedPath(temp);
  // Without the "/" test, a TMPDIR resolving to the root would make the folder "/" itself count as
  // temporary.
  if (!realTemp || *realTemp == "/") return false;
  return resolved.compare(0, realTemp->size(), *realTemp) == 0 &&
         (resolved.size() == realTemp->size() || resolved[realTemp->size()] == '/');
}

}  // namespace filesystem
}  // namespace mf
