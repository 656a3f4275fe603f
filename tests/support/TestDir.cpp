/*
 * Gives tests a temporary directory that removes itself, helpers to write, read and date files in
 * it, and waits tied to a file's timestamps. It also counts the process's open descriptors and can
 * make new ones impossible for a while. Most helpers throw std::runtime_error when a system call
 * fails, so a broken setup stops the test, while the cleanup in destructors passes over errors.
 */
#include "tests/support/TestDir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testsupport {

namespace fsys = std::filesystem;

TestDir::TestDir(const std::string& prefix) {
  const char* root = std::getenv("KELVRA_TEST_ROOT");
  const std::string base = (root != nullptr && root[0] != '\0') ? root : "/var/tmp";
  // mkdtemp replaces the six X in place with a unique suffix, so the string must be writable and
  // afterwards holds the real path.
  std::string pattern = base + "/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + base);
  path_ = pattern;
}

TestDir::~TestDir() {
  std::error_code ignored;
  // Tests take rights away from folders; give them back so the tree can go.
  for (auto it = fsys::recursive_directory_iterator(path_, fsys::directory_options::skip_permission_denied, ignored);
       it != fsys::recursive_directory_iterator(); it.increment(ignored)) {
    // Rights are given back before increment() opens the folder to descend into it. Symlinks are
    // left out because both is_directory and permissions follow them, which would change a folder
    // outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fsys::permissions(it->path(), fsys::perms::owner_all, fsys::perm_options::add, ignored);
    }
  }
  fsys::permissions(path_, fsys::perms::owner_all, fsys::perm_options::add, ignored);
  fsys::remove_all(path_, ignored);
}

void makeDirs(const std::string& path) {
  std::error_code error;
  fsys::create_directories(path, error);
  if (error) throw std::runtime_error("cannot create " + path + ": " + error.message());
}

void writeFile(const std::string& path, const std::string& content) {
  const fsys::path parent = fsys::path(path).parent_path();
  // A bare file name has no parent, and there is nothing to create for it.
  if (!parent.empty()) makeDirs(parent.string());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Sets access and modification time alike, on a symlink itself rather than its target. The kernel
// moves the status-change time to now, which the waits below take into account.
void setMtime(const std::string& path, std::time_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot set the time of " + path);
  }
}

namespace {

std::chrono::system_clock::time_point timeOf(const timespec& time) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

struct stat statOrThrow(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return st;
}

}  // namespace

void waitForLaterSecond(const std::string& path) {
  const struct stat st = statOrThrow(path);
  // The later of the two counts, since setMtime() can put the modification time far from the
  // status change. With 100.4 and 102.9 the latest second is 102, and the wait ends at 103.020.
  const std::time_t latest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  // File times come from the kernel's coarse clock, which may lag the
  // system clock by a tick (at most 10 ms).
  std::this_thread::sleep_until(timeOf(timespec{latest + 1, 0}) + std::chrono::milliseconds(20));
}

// Measured from the status change, which setMtime() cannot set back. Changed at 50.200 with an age
// of 300 ms, the wait ends at 50.501.
void waitUntilChangedLongerAgoThan(const std::string& path, std::chrono::milliseconds age) {
  const struct stat st = statOrThrow(path);
  // The coarse clock lags: the system clock is past the status-change time.
  std::this_thread::sleep_until(timeOf(st.st_ctim) + age + std::chrono::milliseconds(1));
}

int openDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..". With 0, 1 and 2 open, the listing adds a fourth entry, and the result is
    // 3.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the descriptor of the listing itself
}

NoFreeDescriptors::NoFreeDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit failed");
  // dup returns the lowest free number, and the soft limit is one above the highest number the
  // kernel may hand out. With 0 to 3 and 5 open it returns 4; a limit of 4 leaves no number free,
  // while 5 stays usable.
  const int lowestFree = ::dup(0);
  if (lowestFree < 0) throw std::runtime_error("dup failed");
  ::close(lowestFree);
  saved_ = limit.rlim_cur;
  // Only the soft limit is lowered; with the hard limit untouched, release() can raise it again
  // without privileges.
  limit.rlim_cur = static_cast<rlim_t>(lowestFree);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit failed");
  active_ = true;
}

NoFreeDescriptors::~NoFreeDescriptors() { release(); }

void NoFreeDescriptors::release() {
  // Makes a second call harmless, so a test may release early and the destructor still run.
  if (!active_) return;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = saved_;
  setrlimit(RLIMIT_NOFILE, &limit);
  active_ = false;
}

std::string agentBinary() {
  const char* binary = std::getenv("KELVRA_AGENT_BINARY");
  if (binary == nullptr || binary[0] == '\0') throw std::runtime_error("KELVRA_AGENT_BINARY is not set");
  return binary;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line end adds no empty line, but empty lines between others are kept: "a\n\nb\n" gives
  // "a", "" and "b". Empty text gives no lines.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace testsupport
