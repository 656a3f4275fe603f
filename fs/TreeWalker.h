// walkTree: the one walk of a directory tree that every walk of the agent
// (full scans, change walks, folder statistics, watch placement) and of its
// benchmarks goes through. What a walk keeps, skips or does on the way is
// its visitor's decision.
//
// - Iterative: pending directories wait on an explicit stack, so a tree
//   thousands of levels deep costs memory, never call stack.
// - Relative to open directories: each directory is opened with openat on
//   its parent's descriptor and listed with getdents64, each entry looked at
//   with fstatat (links are never followed), so no path is resolved again
//   from the root. An entry whose path would reach PATH_MAX is not given to
//   visitEntry, nor entered when it is a directory (the visitor hears of it
//   through tooLong): no program could open it by its path, and inotify
//   could not watch it.
// - Stoppable: the stop test is asked before every directory and every 256
//   entries, so a stop takes effect within one directory listing.
// - On one or two threads: with two, both take directories from the shared
//   stack and the visitor is called from both at once, with the thread's
//   index (0 or 1). The second thread is started once two directories wait
//   to be listed, so a tree of one directory is walked on the caller's alone;
//   WalkOptions::runHelper may run it on a thread its owner keeps instead.
//   Either way walkTree returns only once the second thread is done with
//   the walk.
//
// Thread-safety: walkTree may run on any thread; one visitor serves one walk
// at a time, and must take concurrent calls with different thread indexes
// when the walk has two threads. The order of entries is the order the
// directory lists them; the order of directories is not fixed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace mf {
namespace filesystem {

// One entry of a listed directory ("." and ".." are never given).
struct WalkEntry {
  const std::string& path;  // the directory's path, "/" and the name (never normalised)
  const char* name;
  // lstat of the entry (links not followed); all zero but st_mode's file
  // type when the walk does not stat entries.
  const struct stat& st;
  std::uint32_t tag;  // the tag of the directory the entry is in
  bool directory() const { return S_ISDIR(st.st_mode); }
};

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // The walk asks the file system about `path` on `thread`, and answered()
  // follows once it has the answer: around a directory's open and each of
  // its listing calls (with the directory's path) and each entry's stat
  // (with the entry's), with no other call of the visitor in between. The
  // question may take as long as the file system takes to answer. Called
  // for every entry, so they must be cheap; errno is kept across answered().
  virtual void asking(const std::string& /*path*/, int /*thread*/) {}
  virtual void answered(int /*thread*/) {}
  // A directory (the top one included) is open and about to be listed;
  // `tag` is what the walk carries for it. False: it is not listed.
  virtual bool enterDirectory(const std::string& path, std::uint32_t tag, int thread) = 0;
  // The listing of a directory that enterDirectory let in reached its end:
  // every entry it holds was given (not after a stop or a failure).
  virtual void listed(const std::string& /*path*/, int /*thread*/) {}
  // One entry. For a directory, true walks into it, carrying *childTag
  // (preset to the entry's own tag).
  virtual bool visitEntry(const WalkEntry& entry, std::uint32_t* childTag, int thread) = 0;
  // The directory could not be opened, its listing failed part way (the
  // entries listed before the failure were visited), or the entry could not
  // be stat'ed: errno's value.
  virtual void cannotOpen(const std::string& /*path*/, int /*error*/) {}
  virtual void cannotList(const std::string& /*path*/, int /*error*/) {}
  virtual void cannotStat(const std::string& /*path*/, int /*error*/) {}
  // An entry whose path reaches PATH_MAX: neither visited nor entered.
  virtual void tooLong(const WalkEntry& /*entry*/) {}
};

struct WalkOptions {
  int threads = 1;  // 1 or 2
  // Asked before every directory and every 256 entries; true ends the walk.
  // Empty: the walk runs to its end.
  std::function<bool()> stop;
  bool statEntries = true;  // false: entries carry only their file type
  std::uint32_t topTag = 0;
  // Joins a directory path that ends in "/" (the top "/", say) to a name
  // without a second "/". By default paths are never normalised.
  bool noDoubleSlash = false;
  // Runs the second thread's part (a call that returns when that part is
  // done) on a thread of the caller's choosing, from the walk's first
  // thread; false when it cannot, and then the first thread walks alone.
  // Empty: the walk starts a thread of its own.
  std::function<bool(std::function<void()>)> runHelper;
};

// Walks the tree at top (a directory, followed if it is a link). False when
// the stop test ended the walk before it was done.
bool walkTree(const std::string& top, WalkVisitor& visitor, const WalkOptions& options = WalkOptions());

}  // namespace filesystem
}  // namespace mf
