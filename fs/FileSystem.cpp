/*
 * Classes entries by path text, lstat result or permission bits, and creates, deletes, measures
 * and hashes them. The internal text helpers return views into the caller's string, which the
 * exported functions copy into a new string before returning. isTemp adds an lstat to isTempEntry,
 * and both rest on the same extension test. createPath and removePath recurse in opposite
 * directions, one up to an existing ancestor, the other down to the leaves. The only thing
 * remembered between calls is the process's group list, read once.
 */
#include "fs/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/ErrnoText.h"
#include "base/StringUtil.h"
#include "fs/DirHandle.h"
#include "fs/DirectoryIterator.h"
#include "fs/MD5.h"

namespace mf {
namespace filesystem {

namespace {

// Reads errno at the moment of the call, so it has to follow the failed system call before
// anything else can overwrite errno.
std::string systemError() { return errnoText(errno); }

// A system call sees the C string, which ends at the first NUL byte: a path
// holding one names some other entry, so it names none here.
bool nameable(const std::string& path) { return path.find('\0') == std::string::npos; }

// Bytes outside A to Z pass through unchanged, so the bytes of a multi-byte UTF-8 character must
// match exactly and the locale plays no part.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// text equals lower (all lower case) when ASCII letters' case is ignored.
bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (asciiLower(text[i]) != lower[i]) return false;
  }
  return true;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view lowerSuffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= lowerSuffix.size() &&
         equalsIgnoringCase(text.substr(text.size() - lowerSuffix.size()), lowerSuffix);
}

std::string_view extensionView(std::string_view path) {
  // The dot is sought in the whole path, so "/a.b/c" gives "b/c", which equals none of the
  // temporary extensions. "a." gives an empty view, just like a path without a dot.
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return path.substr(dot + 1);
}

// The extensions that always mark a temporary entry, directories included.
bool isTempExtension(std::string_view path) {
  static constexpr std::array<std::string_view, 6> tempExtensions = {"tmp",   "temp",       "~tmp",
                                                                     "~temp", "crdownload", "ds_store"};
  const std::string_view ext = extensionView(path);
  // The longest candidate, "crdownload", has 10 characters, so a longer extension is turned down
  // without any comparison.
  if (ext.empty() || ext.size() > 10) return false;
  for (const std::string_view candidate : tempExtensions) {
    if (equalsIgnoringCase(ext, candidate)) return true;
  }
  return false;
}

// "." of the ECMAScript grammar matches every character but the line
// terminators; a full match of ".*" therefore fails on a line feed or a
// carriage return.
bool anyCharacters(std::string_view text) {
  return text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos;
}

// Case-insensitive full matches of the three name patterns "^~\$.*",
// ".*\.tmp$" and ".*\.exb\.es\$" (the last "$" escaped, so a literal dollar
// sign), written out instead of run through a regular-expression engine on
// every entry.
bool isTempName(std::string_view name) {
  if (name.size() >= 2 && name[0] == '~' && name[1] == '$' && anyCharacters(name.substr(2))) return true;
  static constexpr std::string_view tmp = ".tmp";
  // isTempEntry has already accepted "x.tmp" by its extension. A bare ".tmp" still gets here,
  // because a dot in first place yields no extension, and it matches with nothing before the
  // suffix.
  if (endsWithIgnoringCase(name, tmp) && anyCharacters(name.substr(0, name.size() - tmp.size()))) return true;
  static constexpr std::string_view exb = ".exb.es$";
  return endsWithIgnoringCase(name, exb) && anyCharacters(name.substr(0, name.size() - exb.size()));
}

std::string_view fileNameView(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool isSubsetPath(const std::string& ancestor, const std::string& candidate) {
  const std::vector<std::string> ancestorPieces = StringUtil::split(ancestor, "/", false);
  const std::vector<std::string> candidatePieces = StringUtil::split(candidate, "/", false);
  // A path with fewer pieces cannot lie below ancestor, and this test also keeps
  // candidatePieces[i] in range in the loop.
  if (candidatePieces.size() < ancestorPieces.size()) return false;
  for (size_t i = 0; i < ancestorPieces.size(); ++i) {
    if (ancestorPieces[i] != candidatePieces[i]) return false;
  }
  return true;
}

bool isTempEntry(const std::string& path, bool isDirectory) {
  if (isTempExtension(path)) return true;
  // The name patterns apply to non-directories only: a file called "~$x" is temporary, a directory
  // of that name is not. The extension test above holds for both.
  if (isDirectory) return false;
  const std::string_view name = fileNameView(path);
  if (name.empty()) return false;
  return isTempName(name);
}

bool isTemp(std::string path) {
  if (isTempExtension(path)) return true;
  struct stat st {};
  // An entry that lstat cannot read counts as a non-directory, so its name is still tried against
  // the patterns.
  const bool directory = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return isTempEntry(path, directory);
}

bool isSystemTemp(std::string path) {
  const char* configured = std::getenv("TMPDIR");
  std::string temp = (configured != nullptr && configured[0] != '\0') ? configured : "/tmp";
  // The boundary test below expects no trailing "/": "/tmp/" becomes "/tmp", so that in "/tmp/x"
  // the character at index 4 is the separator.
  if (!temp.empty() && temp.back() == '/') temp.pop_back();
  if (path.compare(0, temp.size(), temp) != 0) return false;
  // The prefix alone is not enough: "/tmpfile" begins with "/tmp" but has "f" at index 4. The
  // index is in range because a path that matched the prefix and differs in size must be longer.
  return path.size() == temp.size() || path[temp.size()] == '/';
}

bool isDir(const std::string& path) {
  if (!nameable(path)) return false;
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isExists(const std::string& path) { return nameable(path) && access(path.c_str(), F_OK) == 0; }

bool entryExists(const std::string& path) {
  struct stat st {};
  return nameable(path) && lstat(path.c_str(), &st) == 0;
}

bool readableByMode(const struct stat& st, uid_t uid, gid_t gid, const gid_t* groups, std::size_t groupCount) {
  if (S_ISLNK(st.st_mode) || uid == 0) return true;
  // The first class that fits decides alone, and later ones are not consulted: a file of mode 0044
  // is unreadable to its owner although group and others may read it.
  if (st.st_uid == uid) return (st.st_mode & S_IRUSR) != 0;
  bool member = st.st_gid == gid;
  for (std::size_t i = 0; i < groupCount && !member; ++i) member = groups[i] == st.st_gid;
  if (member) return (st.st_mode & S_IRGRP) != 0;
  return (st.st_mode & S_IROTH) != 0;
}

namespace {

// The process's supplementary groups; they do not change while it runs.
const std::vector<gid_t>& supplementaryGroups() {
  static const std::vector<gid_t> groups = [] {
    // With a size of 0 getgroups only reports how many groups there are. If the second call
    // returns a different count, the list is emptied and only the effective group is compared.
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> list(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0 && getgroups(count, list.data()) != count) list.clear();
    return list;
  }();
  return groups;
}

}  // namespace

bool readableByMode(const struct stat& st) {
  const std::vector<gid_t>& groups = supplementaryGroups();
  return readableByMode(st, geteuid(), getegid(), groups.data(), groups.size());
}

bool isReadable(const std::string& path) {
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a
  // writer and hang the caller.
  if (!nameable(path)) return false;
  // O_NOCTTY keeps a terminal opened here from becoming the controlling terminal, and O_CLOEXEC
  // keeps the descriptor out of programs started meanwhile.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A socket (or a device without a driver) cannot be opened at all; its
    // permission bits still tell whether it is readable.
    return errno == ENXIO && access(path.c_str(), R_OK) == 0;
  }
  close(fd);
  return true;
}

bool isRoot(const std::string& path) { return path == "/"; }

bool isLnk(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    spdlog::error("stat failed, {}", systemError());
    return false;
  }
  return S_ISLNK(st.st_mode);
}

bool isHidden(const std::string& /*path*/) { return false; }
bool isSparse(const std::string& /*path*/) { return false; }
bool isUnpopulated(const std::string& /*path*/) { return false; }

std::string toNativeSeparators(const std::string& path) { return path; }

std::string toUnixSeparators(const std::string& path) {
  std::string converted = path;
  for (char& c : converted) {
    if (c == '\\') c = '/';
  }
  return converted;
}

std::string toUNC(const std::string& path) { return path; }
std::string toShortPath(const std::string& path) { return path; }
std::string toLongPath(const std::string& path) { return path; }
std::string toRegular(const std::string& path) { return path; }

std::string extension(const std::string& path) { return std::string(extensionView(path)); }

std::string fileName(const std::string& path) { return std::string(fileNameView(path)); }

// For "/a/b//" the last character that is not "/" is at index 3 and the "/" before it at index 2,
// which gives "/a". "/a", "a" and "/" all give an empty string, which createPath takes as having
// no parent to create.
std::string parentPath(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::string();
  const size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash);
}

bool createPath(const std::string& path) {
  if (access(path.c_str(), F_OK) == 0) {
    if (isDir(path)) return true;
    spdlog::error("Path exists but is not a directory: {}", path);
    return false;
  }
  const std::string parent = parentPath(path);
  // mkdir makes a single level, so missing ancestors are created first. Each recursive call gets a
  // shorter path and stops at an existing ancestor or an empty parent: for "/a/b/c" with only "/a"
  // present, "/a/b" is made before "/a/b/c".
  if (!parent.empty() && access(parent.c_str(), F_OK) != 0 && !createPath(parent)) {
    spdlog::error("Failed to create parent directory: {}", parent);
    return false;
  }
  // The process's umask can clear bits of the mode 0755.
  if (mkdir(path.c_str(), 0755) != 0) {
    spdlog::error("Failed to create directory:{}", path);
    return false;
  }
  spdlog::info("Folder created successfully.");
  return true;
}

bool removePath(const std::string& path) {
  // lstat rather than access(): a dangling link is still an entry to remove.
  struct stat st {};
  // An entry that is already gone counts as removed, so calling again after success also gives
  // true.
  if (lstat(path.c_str(), &st) != 0) return true;
  // A link to a directory is not S_ISDIR under lstat, so the link itself is deleted and the tree
  // behind it stays untouched.
  if (!S_ISDIR(st.st_mode)) {
    if (std::remove(path.c_str()) == 0) return true;
    spdlog::error("Failed to delete file: {}, error: {}", path, systemError());
    return false;
  }
  // rmdir accepts only an empty directory, so the children go first. One directory stream stays
  // open per level of the recursion.
  for (const auto& entry : DirectoryIterator(path)) {
    const std::string name = entry.name();
    // Following these two names would lead the recursion back into this directory and up into its
    // parent.
    if (name == "." || name == "..") continue;
    // The first failure ends the whole removal; what was deleted before it stays deleted.
    if (!removePath(entry.path())) return false;
  }
  if (rmdir(path.c_str()) == 0) return true;
  spdlog::error("Failed to remove directory: {}, error: {}", path, systemError());
  return false;
}

bool isDirEmpty(const std::string& path) {
  const DirHandle dir(opendir(path.c_str()));
  if (!dir) {
    spdlog::error("opendir {} failed, errno: {}", path, systemError());
    return false;
  }
  while (dirent* entry = readdir(dir.get())) {
    if (std::strlen(entry->d_name) < 2 || entry->d_name[0] == '.') continue;
    return false;
  }
  return true;
}

std::string md5(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  // The whole file is held in memory while it is hashed. The extra parentheses keep the line from
  // being parsed as a function declaration. A file that cannot be opened leaves content empty and
  // so gives the same digest as an empty file.
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return MD5(content).toStr();
}

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  // For a symbolic link this is the length of the target path it stores, not the size of the
  // target.
  return static_cast<std::int64_t>(st.st_size);
}

bool deleteFile(const std::string& /*path*/) { return false; }
bool touchFile(const std::string& /*path*/) { return false; }
std::string fileCreateTime(const std::string& /*path*/) { return std::string(); }
std::string fileUpdateTime(const std::string& /*path*/) { return std::string(); }
bool createLinkFile(const std::string& /*linkPath*/, const std::string& /*targetPath*/,
                    const std::string& /*description*/) {
  return false;
}
bool getLinkFileDest(const std::string& /*linkPath*/, std::string& /*destination*/) { return false; }
bool setLinkFileDest(const std::string& /*linkPath*/, const std::string& /*targetPath*/) { return false; }

}  // namespace filesystem
}  // namespace mf
