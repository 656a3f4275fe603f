// mf::filesystem: path predicates and file operations that decide what is
// backed up and where it belongs.
//
// Stateless free functions, callable from any thread at once. Paths are byte
// strings in UTF-8 with '/' as separator and are never normalised. Failures
// are reported through the boolean result and the process logger; nothing
// throws. A path holding a NUL byte names no entry: isDir, isExists and
// isReadable answer false for it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace mf {
namespace filesystem {

// True when candidate lies at or below ancestor, comparing whole "/"-separated
// pieces byte by byte (so /a/bc is not inside /a/b).
bool isSubsetPath(const std::string& ancestor, const std::string& candidate);
// Calls fn(ancestor) for every ancestor of path for which
// isSubsetPath(ancestor, path) holds, shortest first, path itself last: the
// text before each "/" of path, then path. So a registry keyed by path can
// find the entries containing a path with one lookup per component instead
// of one test per entry.
template <typename Fn>
void forEachSubsetAncestor(std::string_view path, Fn&& fn) {
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    fn(path.substr(0, slash));
  }
  fn(path);
}
// Temporary or junk entry that is never backed up. Costs one lstat when the
// extension does not decide.
bool isTemp(std::string path);
// isTemp for an entry whose lstat is already known: isDirectory is true when
// lstat succeeded and the entry is a directory. Same result, no system call.
bool isTempEntry(const std::string& path, bool isDirectory);
// True when path is the temporary directory ($TMPDIR, "/tmp" when unset or
// empty) or lies below it by whole components.
bool isSystemTemp(std::string path);
bool isDir(const std::string& path);       // lstat: links are not followed
bool isExists(const std::string& path);    // access(F_OK): links are followed
// lstat succeeds: the entry itself is there, a dangling link included.
bool entryExists(const std::string& path);
// Whether this process may read the entry, from its lstat alone (owner,
// group and other permission bits against the process's effective
// credentials; root reads everything; a link is read as a link). Never opens
// anything: opening a named pipe, a device or a link to one has effects of
// its own.
bool readableByMode(const struct stat& st);
// The same decision for the given credentials; for tests.
bool readableByMode(const struct stat& st, uid_t uid, gid_t gid, const gid_t* groups, std::size_t groupCount);
bool isReadable(const std::string& path);  // open(O_RDONLY) succeeds; for a socket, access(R_OK)
bool isRoot(const std::string& path);      // exactly "/"
bool isLnk(const std::string& path);
bool isHidden(const std::string& path);
bool isSparse(const std::string& path);
bool isUnpopulated(const std::string& path);

std::string toNativeSeparators(const std::string& path);
std::string toUnixSeparators(const std::string& path);
std::string toUNC(const std::string& path);
std::string toShortPath(const std::string& path);
std::string toLongPath(const std::string& path);
std::string toRegular(const std::string& path);

// Everything after the last "." of the whole text; empty when there is none or
// it is the first character.
std::string extension(const std::string& path);
// Everything after the last "/"; the whole text without one.
std::string fileName(const std::string& path);
// The containing directory after trailing "/" are removed; empty for "a".
std::string parentPath(const std::string& path);

bool createPath(const std::string& path);
bool removePath(const std::string& path);
bool isDirEmpty(const std::string& path);
std::string md5(const std::string& path);
// Size in bytes of the entry itself (lstat), -1 when it cannot be read.
std::int64_t fileSize(const std::string& path);

bool deleteFile(const std::string& path);
bool touchFile(const std::string& path);
std::string fileCreateTime(const std::string& path);
std::string fileUpdateTime(const std::string& path);
bool createLinkFile(const std::string& linkPath, const std::string& targetPath, const std::string& description);
bool getLinkFileDest(const std::string& linkPath, std::string& destination);
bool setLinkFileDest(const std::string& linkPath, const std::string& targetPath);

}  // namespace filesystem
}  // namespace mf
