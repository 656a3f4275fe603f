#include "watch/RootChecker.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "watch/RootCheck.h"

namespace mf {
namespace watch {

namespace {

// How long the checker waits for one look at the roots' paths.
constexpr std::chrono::seconds kLookBound{2};
// Looks left waiting for a file system that does not answer, at most; and
// the roots whose identity one pass looks at, at most (the rest in the
// next passes), so a great many roots cost a bounded look a second.
constexpr std::size_t kStuckLooks = 3;
constexpr std::size_t kIdentityLooksPerLook = 1000;

}  // namespace

RootChecker::RootChecker(WatcherState& state, WatchSinks& sinks, std::chrono::milliseconds goneRootPoll)
    : state_(state), sinks_(sinks), goneRootPoll_(goneRootPoll) {}

RootChecker::~RootChecker() { stop(); }

bool RootChecker::start() {
  mf::MutexLock lock(threadMutex_);
  try {
    thread_ = std::thread(&RootChecker::loop, this);
    return true;
  } catch (const std::system_error& error) {
    // Roots that go away are not looked for; events still come.
    spdlog::error("file watcher's root checker not started: {}", error.what());
    return false;
  }
}

void RootChecker::wake() {
  {
    mf::MutexLock lock(checkerMutex_);
    checkNow_ = true;
  }
  checkerWake_.notifyAll();
}

void RootChecker::stop() {
  std::thread thread;
  {
    mf::MutexLock lock(threadMutex_);
    thread = std::move(thread_);
  }
  {
    // A look at the file system still waited for is left behind.
    mf::MutexLock lock(checkerMutex_);
    if (looking_) looking_->giveUp();
  }
  checkerWake_.notifyAll();
  if (thread.joinable()) thread.join();
}

void RootChecker::loop() {
  try {
    bool again = false;  // something to look at again after goneRootPoll
    for (;;) {
      {
        mf::MutexLock lock(checkerMutex_);
        const auto woken = [this]() REQUIRES(checkerMutex_) { return sinks_.closing() || checkNow_; };
        if (again) {
          checkerWake_.waitFor(lock, goneRootPoll_, woken);
        } else {
          checkerWake_.wait(lock, woken);
        }
        if (sinks_.closing()) return;
        checkNow_ = false;
      }
      again = lookForRoots(FileWatcherImpl::exitWatcherThread_.load());
    }
  } catch (const std::exception& error) {
    spdlog::error("file watcher's root checker ended: {}", error.what());
  }
}

bool RootChecker::lookForRoots(bool dropping) {
  // Looks that were left waiting and have ended since free their roots.
  stuckLooks_.erase(std::remove_if(stuckLooks_.begin(), stuckLooks_.end(),
                                   [](const StuckLook& stuck) { return !stuck.call->running(); }),
                    stuckLooks_.end());
  const auto stuckOn = [this](const std::string& root) {
    return std::any_of(stuckLooks_.begin(), stuckLooks_.end(),
                       [&](const StuckLook& stuck) { return stuck.root == root; });
  };
  // What to look at: the roots that went away (is a directory there
  // again?), those reached through links (do they lead elsewhere now?) and
  // the rest whose directory is known (does the path still lead to it?), a
  // pass of them at a time.
  std::vector<RootLook> looks;
  bool again = false;
  {
    mf::MutexLock lock(state_.mutex);
    if (!state_.table) return false;
    const auto lookAt = [](const std::string& path, const WatchTable::Root& root) {
      RootLook look;
      look.root = path;
      look.gone = root.gone;
      look.linked = root.linked();
      look.real = root.real;
      look.identified = root.identified;
      look.device = root.device;
      look.inode = root.inode;
      return look;
    };
    const auto identityOnly = [](const WatchTable::Root& root) {
      return !root.gone && !root.linked() && root.identified;
    };
    std::size_t identities = 0;
    for (const auto& [path, root] : state_.table->roots()) {
      if (!root.gone && !root.linked() && !root.identified) continue;
      again = true;
      if (stuckOn(path)) continue;
      if (identityOnly(root)) {
        ++identities;
      } else {
        looks.push_back(lookAt(path, root));
      }
    }
    // The roots known by their identity alone, a pass's worth, from where
    // the last pass stopped; only those are copied.
    if (identities > 0) {
      const std::size_t count = std::min(identities, kIdentityLooksPerLook);
      const std::size_t first = identityOffset_ % identities;
      std::size_t rank = 0;
      for (const auto& [path, root] : state_.table->roots()) {
        if (!identityOnly(root) || stuckOn(path)) continue;
        if ((rank++ + identities - first) % identities < count) looks.push_back(lookAt(path, root));
      }
      identityOffset_ = first + count;
    }
  }
  if (looks.empty()) return again;
  if (stuckLooks_.size() >= kStuckLooks) return true;
  // The file system may not answer: the paths are looked at on a thread of
  // their own, and the answers taken as they come. A look that does not end
  // in time is left behind, holding back only the root it waits on.
  struct Answers {
    mf::Mutex mutex;
    std::vector<RootAnswer> found GUARDED_BY(mutex);
    bool abandoned GUARDED_BY(mutex) = false;
  };
  auto answers = std::make_shared<Answers>();
  auto call = BoundedCall<bool>::start([answers, looks] {
    for (const RootLook& look : looks) {
      {
        mf::MutexLock lock(answers->mutex);
        if (answers->abandoned) break;
      }
      RootAnswer answer = lookAtRoot(look);
      mf::MutexLock lock(answers->mutex);
      answers->found.push_back(std::move(answer));
    }
    return true;
  });
  if (!call) return true;
  {
    mf::MutexLock lock(checkerMutex_);
    looking_ = call;
    if (sinks_.closing()) call->giveUp();
  }
  const bool ended = call->wait(std::chrono::steady_clock::now() + kLookBound).has_value();
  std::vector<RootAnswer> found;
  {
    mf::MutexLock lock(answers->mutex);
    found = answers->found;
    answers->abandoned = !ended;
  }
  if (!ended) {
    if (sinks_.closing()) return false;
    const std::string& root = looks[std::min(found.size(), looks.size() - 1)].root;
    stuckLooks_.push_back(StuckLook{call, root});
    spdlog::warn("no answer from the file system while looking at the path of a backup folder: {}", root);
  }
  deliveries_.clear();
  {
    mf::MutexLock lock(state_.mutex);
    if (!state_.table) return false;
    for (std::size_t i = 0; i < found.size() && i < looks.size(); ++i) {
      const RootLook& look = looks[i];
      const RootAnswer& answer = found[i];
      const auto root = state_.table->roots().find(look.root);
      if (root == state_.table->roots().end()) continue;  // removed meanwhile
      // Changed meanwhile (gone, back, watched again): the next look tells.
      if (root->second.gone != look.gone || root->second.real != look.real ||
          root->second.identified != look.identified ||
          (look.identified && (root->second.device != look.device || root->second.inode != look.inode))) {
        continue;
      }
      if (!look.gone) {
        if (answer.failed || !answer.left) continue;
        // Its path leads elsewhere now (a parent renamed, a link changed, the
        // folder made again): it went away, and is back where it leads.
        if (state_.table->detachRoot(look.root)) {
          spdlog::warn("the backup folder went away, watching for it to come back: {}", look.root);
        }
      }
      if (!answer.directory || !root->second.gone) continue;
      // Its walk, which the rescan leads to, watches the root first.
      state_.table->markBack(look.root, *answer.directory);
      spdlog::info("the backup folder is back, watching and scanning it again: {}", look.root);
      if (!dropping) deliveries_.addRescan(look.root, FileWatcherImpl::RescanReason::RootBack);
    }
  }
  sinks_.deliver(deliveries_);
  return true;
}

}  // namespace watch
}  // namespace mf
