// BackupDir: the full scan, its thread and its slot.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <spdlog/spdlog.h>

#include "backup/BackupDir.h"
#include "backup/ScanSubmitter.h"
#include "base/BackgroundPriority.h"
#include "base/CoarseClock.h"
#include "base/Mutex.h"
#include "base/WorkerThreads.h"
#include "fs/FileSystem.h"
#include "fs/TreeWalker.h"
#include "fs/WalkRules.h"

namespace {

double secondsBetween(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e9;
}

// The walk carries this tag below a temporary directory: watched, not kept.
constexpr std::uint32_t kBelowTemporary = 1;

}  // namespace

void BackupDir::traversalDir(const std::string& path) {
  // Whether the path exists is the scan's to find out, on its own thread:
  // the file system may take long to answer.
  scan_.want(mf::filesystem::toNativeSeparators(path));
}

void BackupDir::createTraversalThread() { scan_.move(ScanEvent::Start); }

void BackupDir::rescan() {
  if (watches_ != nullptr) watchDemand_.want();
  scan_.rescan(dirInfo_.backupDir, watches_ != nullptr);
}

// What the full scan does with what its walk finds: every entry the walk
// rules keep goes into the walking thread's batch, a full batch to the
// submitter, and a batch that waits longer than the flush age (its thread
// waiting for the file system) is sent on by the flusher as it is. A walk
// that places watches watches each directory before it is listed and also
// walks what it does not keep; while the scan is paused it keeps nothing but
// what changed since the pause, as a change.
//
// Each walking thread's batch has a lock of its own, which its thread takes
// for each entry it puts there and the flusher's passes for a moment now and
// then: uncontended on the walk's way. Whoever hands a batch over counts its
// entries as walked first, so the walked count is never behind what was
// handed over; entries the record snapshot leaves out cost no lock, and are
// counted by their walking thread alone.
class BackupDir::ScanVisitor : public mf::filesystem::WalkVisitor, public BatchFlusher::Source {
 public:
  ScanVisitor(BackupDir& dir, ScanSubmitter& submitter, bool placeWatches)
      : dir_(dir),
        activity_(dir.activity_),
        counters_(dir.counters_),
        scan_(dir.scan_),
        watches_(dir.watches_.get()),
        batchSize_(dir.timing_.batchSize),
        submitter_(submitter),
        placeWatches_(placeWatches) {}

  void asking(const std::string& path, int thread) override { activity_.begin(slotOf(thread), path); }
  void answered(int thread) override { activity_.end(slotOf(thread)); }
  void listed(const std::string& path, int) override { dir_.listedWhole(path); }

  bool enterDirectory(const std::string& path, std::uint32_t, int thread) override {
    if (!walkrules::entersDirectory(walkrules::Walk::FullScan, path) || dir_.inTemporaryDirectory()) return false;
    // Before the listing: an entry created meanwhile is listed or reported.
    // Every walk that lists a directory leaves it watched, also one whose
    // watch could not be placed before (it could not be opened then).
    // Placing the watch looks the directory up: the file system may take
    // long to answer.
    if (watches_ != nullptr) {
      FolderActivity::Scope asking(activity_, slotOf(thread), path);
      watches_->watchDirectory(path);
    }
    return true;
  }

  bool visitEntry(const mf::filesystem::WalkEntry& entry, std::uint32_t* childTag, int thread) override {
    const bool directory = entry.directory();
    const walkrules::Decision decision = (entry.tag & kBelowTemporary) != 0
                                             ? walkrules::Decision{}
                                             : walkrules::decide(walkrules::Walk::FullScan, entry.path, directory);
    if (decision.keep) {
      const auto time = static_cast<unsigned long long>(entry.st.st_mtime);
      if (scan_.submitting()) {
        if (!dir_.sendable(entry.path, unsendableNamed_)) return directory && decision.descend;
        const records::RecordSnapshot* recorded = submitter_.snapshotReady();
        if (recorded != nullptr && recorded->find(entry.path, time) == records::RecordSnapshot::Answer::Recorded) {
          // Uploaded already: walked and left out here, costing no batch.
          noteLeftOut(thread);
          return directory && decision.descend;
        }
        if (keep(thread, entry.path, time)) submitter_.submit(outgoing_[thread]);
      } else if (placeWatches_ && scan_.state() == ScanState::PlacingWatches && dir_.changedSincePause(entry.st)) {
        // Paused before this directory was watched: what changed since the
        // pause is a change, and changes are backed up while paused.
        dir_.keepForRetry(FileBatch{{entry.path, time}});
      }
    }
    if (!directory) return false;
    if (decision.descend) return true;
    if (!placeWatches_) return false;
    // A temporary directory is watched like every other, its entries kept
    // by nobody.
    *childTag |= kBelowTemporary;
    return true;
  }

  void cannotOpen(const std::string& path, int error) override { dir_.noteUnlistable(path, error, true, true); }
  void cannotList(const std::string& path, int error) override { dir_.noteUnlistable(path, error, false, true); }
  void cannotStat(const std::string& path, int) override { spdlog::info("Cannot access {}", path); }
  void tooLong(const mf::filesystem::WalkEntry& entry) override {
    if (!warnedTooLong_.exchange(true)) {
      spdlog::warn("[静态备份线程] entries whose path reaches PATH_MAX are left out, first: {}", entry.path);
    }
    // Counted where the walk would have kept it: nothing below a temporary
    // directory or while paused is.
    if ((entry.tag & kBelowTemporary) != 0 || !scan_.submitting()) return;
    if (!walkrules::decide(walkrules::Walk::FullScan, entry.path, entry.directory()).keep) return;
    dir_.noteUnsendable(entry.path, "its path reaches PATH_MAX", unsendableNamed_);
  }

  // The flusher's pass: each walking thread's batch that has waited since
  // the cutoff goes to the submitter as it is, its entries counted first. A
  // paused or stopped walk sends nothing: its batches are dropped at its end.
  std::int64_t flushOlder(std::int64_t cutoffNs) override {
    if (!scan_.submitting()) return 0;
    std::int64_t left = 0;
    for (Filling& filling : filling_) {
      mf::MutexLock lock(filling.mutex);
      // What was left out is counted at once: a walk that waits shows
      // every entry it has walked.
      countLeftOutLocked(filling);
      if (filling.batch.empty()) continue;
      if (filling.sinceNs <= cutoffNs) {
        countLocked(filling);
        // Not taken while the submitter's queue is full: it goes on filling,
        // and the next pass asks again.
        if (submitter_.offer(filling.batch)) {
          filling.counted = 0;
          continue;
        }
      }
      left = left == 0 ? filling.sinceNs : std::min(left, filling.sinceNs);
    }
    return left;
  }

  // What is left in the batches at the end of the walk, as one partial
  // batch: every other batch went out with batchSize entries, or was sent
  // on by the flusher. REQUIRES: the walk's threads and the flusher's passes
  // are done with it.
  void handOverRest() {
    FileBatch rest;
    takeCounted(filling_[0], rest);
    for (std::size_t thread = 1; thread < filling_.size(); ++thread) {
      FileBatch other;
      takeCounted(filling_[thread], other);
      for (auto& entry : other) {
        rest.emplace(entry.first, entry.second);
        if (rest.size() == batchSize_) submitter_.submit(rest);
      }
    }
    if (!rest.empty()) submitter_.submitLast(rest);
  }

  // Counts what the walking threads have not counted yet; after the walk.
  void flushWalked() {
    for (Filling& filling : filling_) {
      mf::MutexLock lock(filling.mutex);
      countLeftOutLocked(filling);
      countLocked(filling);
    }
  }

 private:
  // Counted in steps, so the walking threads do not share a counter per
  // entry.
  static constexpr std::size_t kWalkedStep = 64;

  // One walking thread's batch. A cache line of its own: the walking
  // threads do not share one.
  struct alignas(64) Filling {
    mf::Mutex mutex;
    FileBatch batch GUARDED_BY(mutex);
    std::size_t counted GUARDED_BY(mutex) = 0;   // of its entries, those counted as walked already
    std::int64_t sinceNs GUARDED_BY(mutex) = 0;  // when its first entry came (mf::coarseMonotonicNs)
    std::size_t leftOut GUARDED_BY(mutex) = 0;   // left out as recorded, not yet counted
  };

  static FolderActivity::Slot slotOf(int thread) { return FolderActivity::scanSlot(thread); }

  // Puts an entry into the thread's batch; true when that filled it, which
  // is then in outgoing_[thread], counted.
  bool keep(int thread, const std::string& path, unsigned long long time) {
    Filling& filling = filling_[thread];
    mf::MutexLock lock(filling.mutex);
    if (filling.batch.empty()) {
      filling.batch.reserve(batchSize_);
      filling.sinceNs = mf::coarseMonotonicNs();
    }
    filling.batch.emplace(path, time);
    const bool full = filling.batch.size() == batchSize_;
    if (full || filling.batch.size() - filling.counted >= kWalkedStep) countLocked(filling);
    if (!full) return false;
    outgoing_[thread].swap(filling.batch);
    filling.counted = 0;
    return true;
  }

  void countLocked(Filling& filling) REQUIRES(filling.mutex) {
    const std::size_t size = filling.batch.size();
    if (size != filling.counted) counters_.addWalked(static_cast<long long>(size - filling.counted));
    filling.counted = size;
  }

  // The batch, counted, into `out`; the filling is empty afterwards.
  void takeCounted(Filling& filling, FileBatch& out) {
    mf::MutexLock lock(filling.mutex);
    countLocked(filling);
    out.swap(filling.batch);
    filling.counted = 0;
  }

  // The walking thread's own count of the entries it left out as recorded.
  // An entry the snapshot says is recorded: walked and left out, counted
  // in steps, or by the flusher's next pass while the walk waits.
  void noteLeftOut(int thread) {
    Filling& filling = filling_[thread];
    mf::MutexLock lock(filling.mutex);
    if (++filling.leftOut == kWalkedStep) countLeftOutLocked(filling);
  }

  void countLeftOutLocked(Filling& filling) REQUIRES(filling.mutex) {
    const long long count = static_cast<long long>(filling.leftOut);
    if (count == 0) return;
    // Walked first: the left-out count is never ahead of it.
    counters_.addWalkedAndLeftOut(count);
    filling.leftOut = 0;
  }

  BackupDir& dir_;
  FolderActivity& activity_;
  FolderCounters& counters_;
  const ScanControl& scan_;
  FolderWatches* const watches_;
  const std::size_t batchSize_;
  ScanSubmitter& submitter_;
  const bool placeWatches_;
  std::array<Filling, kThreadsPerScan> filling_;  // one per walking thread
  std::array<FileBatch, kThreadsPerScan>
      outgoing_;  // each walking thread's own: its full batch on the way to the submitter
  std::atomic<bool> warnedTooLong_{false};
  std::atomic<bool> unsendableNamed_{false};
};

void BackupDir::traversal_worker(backupDirInfo_t info) {
  WorkerThreads::Scope counted;
  // The walk's and the submitting threads start from here and keep it.
  background::lowerThisThread();
  FolderWorker::Alive alive(scan_.worker());
  const auto start = std::chrono::steady_clock::now();
  bool countsThisScan = false;
  bool walkedAny = false;
  auto end = start;
  long long total = 0;
  for (;;) {
    const auto looked = std::chrono::steady_clock::now();
    std::optional<ScanControl::Walk> walk = scan_.next(watchDemand_.pending());
    if (!walk) {
      end = looked;
      break;
    }
    const std::string& folder = walk->folder;
    bool placeWatches = walk->placeWatches;
    // A reconciliation is the next walk of the whole folder that submits.
    const bool reconciling = walk->submits && folder == dirInfo_.backupDir && reconciliation_.takeWanted();
    // A folder whose directory is not there is not scanned, and says so in
    // its status.
    if (!exists(folder)) {
      directoryMissing_.store(true);
      continue;
    }
    directoryMissing_.store(false);
    walkedAny = true;
    // Each walk starts the counts again; a paused folder's walk only places
    // watches, and the last scan's counts stay.
    resolveRoot();
    if (walk->submits) {
      countsThisScan = true;
      counters_.scanBegins(unixMillisNow());
      changeUnsendableNamed_.store(false);
    }
    // A reconciliation also watches every directory, and a walk of the
    // whole folder then drops the watches of those it did not reach.
    if (reconciling && watches_ != nullptr) placeWatches = true;
    reconciliation_.walkBegins(reconciling, reconciling ? failed_.all() : std::vector<std::string>());
    const long long missedBefore = counters_.missedByEvents();
    try {
      spdlog::info("[静态备份线程] 开始检索文件夹：{}", folder);
      ScanSubmitter submitter(*this, info, !tableLookedFor_.exchange(true));
      const bool whole = recursiveDirectoryTraversal(info, folder, submitter, placeWatches);
      // Everything handed over is submitted before the thread may decide to
      // end: after that decision it no longer touches this object.
      submitter.drain();
      total += submitter.total();
      // The partial batches of a stopped walk are dropped; the next full
      // scan finds them again.
      if (!scan_.submitting()) {
        spdlog::info("[静态备份线程] 备份终止. {}", info.backupDir);
      } else if (whole && folder == dirInfo_.backupDir) {
        reconciliation_.wholeWalkEnded(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        if (reconciling) {
          counters_.reconciledAt(unixMillisNow());
          spdlog::info("[静态备份线程] reconciled: {} entries sent that no change event had reported: {}",
                       counters_.missedByEvents() - missedBefore, info.backupDir);
        }
      }
    } catch (const std::exception& e) {
      spdlog::error("[静态备份线程] {},{}", e.what(), info.backupDir);
      noteError(e.what());
    }
  }
  if (walkedAny) {
    spdlog::info("[静态备份线程] 检索备份结束. 文件数量:{} 检索时间:{:.6f}s 路径:{}", total, secondsBetween(start, end),
                 info.backupDir);
  }
  if (countsThisScan) counters_.scanEnds(unixMillisNow());
  // While this thread is still counted alive: the manager waits for it
  // before it destroys the folders and their slots.
  scan_.handOffSlot();
}

bool BackupDir::recursiveDirectoryTraversal(const backupDirInfo_t& info, const std::string& dir,
                                            ScanSubmitter& submitter, bool placeWatches) {
  ScanVisitor visitor(*this, submitter, placeWatches);
  mf::filesystem::WalkOptions options;
  options.threads = std::clamp(timing_.scanThreads, 1, kThreadsPerScan);
  options.runHelper = [this](std::function<void()> part) { return scanThreads_->run(std::move(part)); };
  // A folder's path has no trailing "/" but "/" itself: "/etc", not "//etc".
  options.noDoubleSlash = true;
  // A pause lets a walk that places watches finish, submitting nothing.
  options.stop = [this, placeWatches] { return !scanstate::walkGoesOn(scan_.state(), placeWatches); };
  // Only a walk of the whole folder settles its watches.
  const bool wholeTree = placeWatches && dir == dirInfo_.backupDir;
  const std::uint64_t wanted = watchDemand_.walkBegins();
  const std::uint64_t mark = wholeTree ? watches_->treeWalkBegins() : 0;
  bool finished = false;
  try {
    {
      // Until the walk's threads are done; the rest then goes out in one
      // piece.
      BatchFlusher::Registration flushed(*flusher_, visitor);
      finished = mf::filesystem::walkTree(dir, visitor, options);
    }
    const ScanState state = scan_.state();
    // Not once the folder was stopped or removed meanwhile.
    if (wholeTree && finished && state != ScanState::Stopping && state != ScanState::Removed) {
      watches_->treeWalkDone(dir, mark);
      watchDemand_.walkReachedAll(wanted);
    }
  } catch (const std::exception& e) {
    spdlog::error("{}, 目录:{}", e.what(), info.backupDir);
    noteError(e.what());
  }
  visitor.flushWalked();
  if (scan_.submitting()) visitor.handOverRest();
  return finished;
}

void BackupDir::submitScanBatch(const backupDirInfo_t& info, FileBatch& batch, records::RecordLookup& lookup,
                                long long& total) {
  const std::size_t walkedCount = batch.size();
  lookup.filter(batch);
  counters_.addLeftOut(static_cast<long long>(walkedCount - batch.size()));
  total += static_cast<long long>(batch.size());
  if (batch.empty()) return;
  if (reconciliation_.walking()) counters_.addMissedByEvents(countUnreported(batch));
  // While the worker cannot take batches the change cycles ask it with one
  // at a time; a scan batch need not wait for a time-out of its own first.
  if (uploadWorker_.unavailable()) {
    spdlog::warn("[静态备份线程] the upload worker is unavailable, {} entries wait for a retry: {}", batch.size(),
                 info.backupDir);
    keepForRetry(batch);
    batch.clear();
    return;
  }
  SameSecond sameSecond;
  readSameSecondTimes(batch, sameSecond);
  const UploadResult result = uploader().requestUpload(info, batch, scan_.abortSignal());
  // A batch cut short by a stop is found again by the next full scan, and
  // says nothing about the worker.
  if (!scan_.submitting()) {
    batch.clear();
    return;
  }
  noteWorkerAnswer(result);
  if (result == UploadResult::Accepted) {
    counters_.addSubmitted(static_cast<long long>(batch.size()));
    rememberSubmitted(batch, sameSecond);
    clearUploadErrorOnceDelivered();
  }
  if (result == UploadResult::Refused || result == UploadResult::Unavailable) {
    spdlog::warn("[静态备份线程] upload failed, {} entries wait for a retry: {}", batch.size(), info.backupDir);
    noteUploadError(uploadFailure(result, batch.size()));
    keepForRetry(batch);
  }
  batch.clear();
}

void BackupDir::pauseTraversal() {
  const std::int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A folder whose directories are not all watched yet goes on walking (or
  // waiting for its slot) to watch them, submitting nothing; the batch in
  // flight ends now.
  if (scan_.pause(watchDemand_.pending(), nowNs)) waitTraversalThreadFinished();
}

bool BackupDir::changedSincePause(const struct stat& st) const {
  // A second of margin for the coarser clock of some file systems.
  const std::int64_t pausedAt = scan_.pausedAtNs();
  if (pausedAt == 0) return false;
  const std::int64_t changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return changed >= pausedAt - 1000000000;
}

void BackupDir::exitTraversalThread() {
  scan_.move(ScanEvent::Exit);
  waitTraversalThreadFinished();
}

void BackupDir::waitTraversalThreadFinished() {
  scan_.waitGone(std::chrono::steady_clock::now() + timing_.stopBound);
  scan_.forget();
}
