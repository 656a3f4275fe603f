// BackupDir: the full scan, its thread and its slot.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <spdlog/spdlog.h>

#include "backup/BackupDir.h"
#include "base/BackgroundPriority.h"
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
  {
    mf::MutexLock lock(traversalMutex_);
    queueLocked(mf::filesystem::toNativeSeparators(path));
  }
  // Also for a path that is queued already: a stop leaves the queue as it
  // was, and the next start must find a thread to take it.
  createTraversalThread();
}

void BackupDir::queueLocked(std::string dir) {
  if (std::find(traversalDirs_.begin(), traversalDirs_.end(), dir) == traversalDirs_.end()) {
    traversalDirs_.push_back(std::move(dir));
  }
}

void BackupDir::createTraversalThread() { moveScan(ScanEvent::Start); }

void BackupDir::rescan() {
  if (watches_ != nullptr) watchesWanted_.fetch_add(1);
  bool slotUnused = false;
  {
    mf::MutexLock lock(traversalMutex_);
    // Paused, nothing to watch: the next start scans the folder in full.
    if (scanstate::paused(scanState_.load()) && watches_ == nullptr) return;
    queueLocked(dirInfo_.backupDir);
    // Paused: walked now only to watch the tree again, the pause stays.
    slotUnused = moveScanLocked(ScanEvent::PlaceWatches);
  }
  if (slotUnused) handOffScanSlot();
}

void BackupDir::moveScan(ScanEvent event) {
  bool slotUnused = false;
  {
    mf::MutexLock lock(traversalMutex_);
    slotUnused = moveScanLocked(event);
  }
  if (slotUnused) handOffScanSlot();
}

bool BackupDir::moveScanLocked(ScanEvent event) {
  const ScanState before = scanState_.load();
  ScanState after = scanstate::next(before, event);
  if (after == before) return false;
  bool startThread = false;
  if (!scanstate::waitingForSlot(before) && scanstate::waitingForSlot(after)) {
    // A walk is wanted. Under traversalMutex_ the thread decides to end: one
    // that has not yet takes the walk with the slot it holds; otherwise the
    // walk takes a free slot or waits in the queue.
    const bool threadGoesOn = !traversal_.finished();
    if (threadGoesOn || scanSlots_ == nullptr || scanSlots_->acquireOrQueue(claim_)) {
      after = scanstate::next(after, ScanEvent::SlotGranted);
      startThread = !threadGoesOn;
    }
  }
  setScanStateLocked(after);
  // The batch in flight ends with the submitting (the thread's own end has
  // none in flight).
  if (before == ScanState::Walking && event != ScanEvent::WalkEnded) traversal_.abortSignal()->abort();
  if (scanstate::waitingForSlot(before) && !scanstate::waitingForSlot(after) && scanSlots_ != nullptr) {
    scanSlots_->cancel(claim_.get());
  }
  if (startThread) return !startTraversalWorkerLocked() && scanSlots_ != nullptr;
  // A thread that goes on after a pause may send again.
  if (after == ScanState::Walking) traversal_.allowRequests();
  return false;
}

bool BackupDir::startTraversalWorkerLocked() {
  if (traversal_.start(dirInfo_.backupDir, [this, info = dirInfo_] { traversal_worker(info); })) return true;
  setScanStateLocked(scanstate::next(scanState_.load(), ScanEvent::WalkEnded));
  return false;
}

bool BackupDir::startGrantedScan() {
  mf::MutexLock lock(traversalMutex_);
  const ScanState state = scanState_.load();
  // Paused, stopped or removed since it queued: the slot goes on.
  if (!scanstate::waitingForSlot(state)) return false;
  if (traversalDirs_.empty()) {
    setScanStateLocked(scanstate::next(state, ScanEvent::Exit));
    return false;
  }
  setScanStateLocked(scanstate::next(state, ScanEvent::SlotGranted));
  return startTraversalWorkerLocked();
}

void BackupDir::handOffScanSlot() {
  if (scanSlots_ == nullptr) return;
  scanSlots_->startNext(scanSlots_->handOver(claim_.get()));
}

// Filters and submits the batches of one full-scan walk on threads of its
// own, so the walk goes on while batches are on their way to the worker: as
// many batches in flight as it has threads, and as many waiting at most. The
// threads come with the first full batch; a walk that finds less than one
// batch submits it on the walking thread, so a small folder costs no thread
// and one record lookup. Each thread opens its own record lookup (one
// connection each), made per walk, and they share one snapshot of the
// folder's record table, read by the first of them when its first batch
// comes: a walk queued again (a start, lost events) sees what the worker
// recorded since the last one. Together they
// keep the walk's count of submitted entries. The walk's threads hand
// batches over; it touches the BackupDir only while a batch is being
// submitted.
class BackupDir::ScanSubmitter {
 public:
  static constexpr std::size_t kThreads = 2;

  // firstLook: the folder's first walk (see openLookup).
  ScanSubmitter(BackupDir& dir, const backupDirInfo_t& info, bool firstLook)
      : dir_(dir),
        info_(info),
        firstLook_(firstLook),
        snapshot_(std::make_shared<records::SharedSnapshot>(dir.timing_.snapshotRows)) {}
  ~ScanSubmitter() { finish(); }
  ScanSubmitter(const ScanSubmitter&) = delete;
  ScanSubmitter& operator=(const ScanSubmitter&) = delete;

  // Hands a full batch over and leaves `batch` empty. Waits while the queue
  // is full. Any thread.
  void submit(FileBatch& batch) {
    mf::MutexLock lock(mutex_);
    if (!started_) startThreadsLocked();
    if (threads_.empty()) {
      // No thread could be made: inline, one batch at a time (the lookup is
      // one connection).
      submitInline(batch);
      return;
    }
    changed_.wait(lock, [this]() REQUIRES(mutex_) { return waiting_.size() < threads_.size(); });
    waiting_.push_back(std::move(batch));
    batch.clear();
    changed_.notifyAll();
  }
  // The walk's last batch, once its walking threads have ended.
  void submitLast(FileBatch& batch) {
    mf::MutexLock lock(mutex_);
    if (started_) {
      lock.unlock();
      submit(batch);
      return;
    }
    // The walk's only batch: submitted here, on the walking thread.
    submitInline(batch);
  }
  // Waits until every batch handed over has been submitted (or dropped by a
  // stop).
  void drain() {
    mf::MutexLock lock(mutex_);
    changed_.wait(lock, [this]() REQUIRES(mutex_) { return waiting_.empty() && busy_ == 0; });
  }
  // Ends the threads; REQUIRES: drained, so they no longer touch the folder.
  void finish() {
    {
      mf::MutexLock lock(mutex_);
      closing_ = true;
    }
    changed_.notifyAll();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // The walk's snapshot of the record table once a submitting thread has
  // read it; null before. The walking threads leave out what it holds.
  const records::RecordSnapshot* snapshotReady() const { return snapshot_->ready(); }
  // Entries submitted so far; read once drained.
  long long total() {
    mf::MutexLock lock(mutex_);
    return total_;
  }

 private:
  void startThreadsLocked() REQUIRES(mutex_) {
    started_ = true;
    for (std::size_t i = 0; i < kThreads; ++i) {
      try {
        threads_.emplace_back(&ScanSubmitter::run, this);
      } catch (const std::system_error& e) {
        spdlog::error("[静态备份线程] {},{}", e.what(), info_.backupDir);  // fewer threads, or inline
        break;
      }
    }
  }

  // REQUIRES: no submitting thread: nothing else submits meanwhile, so
  // holding mutex_ keeps one batch at a time on the one lookup.
  void submitInline(FileBatch& batch) REQUIRES(mutex_) {
    // Entry by entry through the table: for one batch that costs less than
    // reading the table.
    if (!inlineLookup_) inlineLookup_.emplace(dir_.openLookup(info_.backupDir, firstLook_));
    long long submitted = 0;
    dir_.submitScanBatch(info_, batch, *inlineLookup_, submitted);
    total_ += submitted;
    batch.clear();
  }

  void run() {
    records::RecordLookup lookup = dir_.openLookup(info_.backupDir, firstLook_);
    lookup.shareSnapshot(snapshot_);
    for (;;) {
      FileBatch batch;
      {
        mf::MutexLock lock(mutex_);
        changed_.wait(lock, [this]() REQUIRES(mutex_) { return !waiting_.empty() || closing_; });
        if (waiting_.empty()) return;
        batch = std::move(waiting_.back());
        waiting_.pop_back();
        ++busy_;
      }
      changed_.notifyAll();
      long long submitted = 0;
      try {
        // A batch still waiting when a stop comes is dropped, like the
        // batch being filled; the next full scan finds both again.
        if (dir_.submitting()) dir_.submitScanBatch(info_, batch, lookup, submitted);
      } catch (const std::exception& e) {
        spdlog::error("[静态备份线程] {},{}", e.what(), info_.backupDir);
      }
      {
        mf::MutexLock lock(mutex_);
        total_ += submitted;
        --busy_;
      }
      changed_.notifyAll();
    }
  }

  BackupDir& dir_;
  const backupDirInfo_t& info_;
  const bool firstLook_;
  mf::Mutex mutex_;
  mf::CondVar changed_;
  bool started_ GUARDED_BY(mutex_) = false;
  const std::shared_ptr<records::SharedSnapshot> snapshot_;  // the walk's, for its submitting threads
  std::optional<records::RecordLookup> inlineLookup_ GUARDED_BY(mutex_);
  std::vector<FileBatch> waiting_ GUARDED_BY(mutex_);
  std::size_t busy_ GUARDED_BY(mutex_) = 0;
  bool closing_ GUARDED_BY(mutex_) = false;
  long long total_ GUARDED_BY(mutex_) = 0;
  std::vector<std::thread> threads_;
};

// What the full scan does with what its walk finds: every entry the walk
// rules keep goes into the walking thread's batch, a full batch to the
// submitter. A walk that places watches watches each directory before it is
// listed and also walks what it does not keep; while the scan is paused it
// keeps nothing but what changed since the pause, as a change.
class BackupDir::ScanVisitor : public mf::filesystem::WalkVisitor {
 public:
  ScanVisitor(BackupDir& dir, ScanSubmitter& submitter, bool placeWatches)
      : dir_(dir), submitter_(submitter), placeWatches_(placeWatches) {}

  void asking(const std::string& path, int thread) override { dir_.activity_.begin(slotOf(thread), path); }
  void answered(int thread) override { dir_.activity_.end(slotOf(thread)); }

  bool enterDirectory(const std::string& path, std::uint32_t, int thread) override {
    if (!walkrules::entersDirectory(walkrules::Walk::FullScan, path) || dir_.inTemporaryDirectory_.load()) return false;
    // Before the listing: an entry created meanwhile is listed or reported.
    // Placing the watch looks the directory up: the file system may take
    // long to answer.
    if (placeWatches_) {
      FolderActivity::Scope asking(dir_.activity_, slotOf(thread), path);
      dir_.watches_->watchDirectory(path);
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
      if (dir_.submitting()) {
        if (!dir_.sendable(entry.path, unsendableNamed_)) return directory && decision.descend;
        const records::RecordSnapshot* recorded = submitter_.snapshotReady();
        if (recorded != nullptr && recorded->find(entry.path, time) == records::RecordSnapshot::Answer::Recorded) {
          // Uploaded already: walked and left out here, costing no batch.
          ++unflushedLeftOut_[thread];
          if (++unflushed_[thread] == kWalkedStep) flushCounts(thread);
          return directory && decision.descend;
        }
        FileBatch& batch = batches_[thread];
        if (batch.empty()) batch.reserve(dir_.timing_.batchSize);
        batch.emplace(entry.path, time);
        // Counted in steps, so two walking threads do not share a counter
        // per entry; all of them before a batch goes, so the walked count is
        // never behind what was handed over.
        const bool full = batch.size() == dir_.timing_.batchSize;
        if (++unflushed_[thread] == kWalkedStep || full) flushCounts(thread);
        if (full) submitter_.submit(batch);
      } else if (placeWatches_ && dir_.scanState_.load() == ScanState::PlacingWatches &&
                 dir_.changedSincePause(entry.st)) {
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

  void cannotOpen(const std::string& path, int) override {
    spdlog::info("Cannot open directory: {}", path);
    dir_.noteError("cannot open directory: " + path);
  }
  void cannotStat(const std::string& path, int) override { spdlog::info("Cannot access {}", path); }
  void tooLong(const mf::filesystem::WalkEntry& entry) override {
    if (!warnedTooLong_.exchange(true)) {
      spdlog::warn("[静态备份线程] entries whose path reaches PATH_MAX are left out, first: {}", entry.path);
    }
    // Counted where the walk would have kept it: nothing below a temporary
    // directory or while paused is.
    if ((entry.tag & kBelowTemporary) != 0 || !dir_.submitting()) return;
    if (!walkrules::decide(walkrules::Walk::FullScan, entry.path, entry.directory()).keep) return;
    dir_.noteUnsendable(entry.path, "its path reaches PATH_MAX", unsendableNamed_);
  }

  // What is left in the batches at the end of the walk, as one partial
  // batch: every other batch went out with batchSize entries.
  void handOverRest() {
    FileBatch& rest = batches_[0];
    for (auto& entry : batches_[1]) {
      rest.emplace(entry.first, entry.second);
      if (rest.size() == dir_.timing_.batchSize) submitter_.submit(rest);
    }
    batches_[1].clear();
    if (!rest.empty()) submitter_.submitLast(rest);
  }

 private:
  static FolderActivity::Slot slotOf(int thread) { return thread == 0 ? FolderActivity::kScan0 : FolderActivity::kScan1; }

  BackupDir& dir_;
  ScanSubmitter& submitter_;
  const bool placeWatches_;
  std::array<FileBatch, 2> batches_;  // one per walking thread
  static constexpr long long kWalkedStep = 64;
  std::array<long long, 2> unflushed_{};         // walked entries not yet counted, per walking thread
  std::array<long long, 2> unflushedLeftOut_{};  // of those, left out as recorded
  std::atomic<bool> warnedTooLong_{false};
  std::atomic<bool> unsendableNamed_{false};

  void flushCounts(int thread) {
    // Walked first: the left-out count is never ahead of it.
    dir_.walked_.fetch_add(unflushed_[thread]);
    if (unflushedLeftOut_[thread] != 0) dir_.leftOut_.fetch_add(unflushedLeftOut_[thread]);
    unflushed_[thread] = 0;
    unflushedLeftOut_[thread] = 0;
  }

 public:
  // Counts what the walking threads have not counted yet; after the walk.
  void flushWalked() {
    flushCounts(0);
    flushCounts(1);
  }
};

void BackupDir::traversal_worker(backupDirInfo_t info) {
  WorkerThreads::Scope counted;
  // The walk's and the submitting threads start from here and keep it.
  background::lowerThisThread();
  FolderWorker::Alive alive(traversal_);
  const auto start = std::chrono::steady_clock::now();
  bool countsThisScan = false;
  bool walkedAny = false;
  auto end = start;
  long long total = 0;
  for (;;) {
    std::string folder;
    bool placeWatches = false;
    bool submits = false;
    {
      mf::MutexLock lock(traversalMutex_);
      const ScanState state = scanState_.load();
      placeWatches = watchesPending();
      // A paused folder whose directories are not all watched yet is still
      // walked, to watch them.
      if (!scanstate::working(state) || traversalDirs_.empty() ||
          (state == ScanState::PlacingWatches && !placeWatches)) {
        end = std::chrono::steady_clock::now();
        moveScanLocked(ScanEvent::WalkEnded);
        traversal_.markFinished();  // a walk wanted from now on gets a new thread
        break;
      }
      submits = state == ScanState::Walking;
      folder = traversalDirs_.front();
      traversalDirs_.erase(traversalDirs_.begin());
    }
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
    if (submits) {
      countsThisScan = true;
      walked_.store(0);
      submitted_.store(0);
      leftOut_.store(0);
      unsendable_.store(0);
      changeUnsendableNamed_.store(false);
      scanEndedMs_.store(0);
      scanStartedMs_.store(unixMillisNow());
    }
    try {
      spdlog::info("[静态备份线程] 开始检索文件夹：{}", folder);
      ScanSubmitter submitter(*this, info, !tableLookedFor_.exchange(true));
      recursiveDirectoryTraversal(info, folder, submitter, placeWatches);
      // Everything handed over is submitted before the thread may decide to
      // end: after that decision it no longer touches this object.
      submitter.drain();
      total += submitter.total();
      // The partial batches of a stopped walk are dropped; the next full
      // scan finds them again.
      if (!submitting()) spdlog::info("[静态备份线程] 备份终止. {}", info.backupDir);
    } catch (const std::exception& e) {
      spdlog::error("[静态备份线程] {},{}", e.what(), info.backupDir);
      noteError(e.what());
    }
  }
  if (walkedAny) {
    spdlog::info("[静态备份线程] 检索备份结束. 文件数量:{} 检索时间:{:.6f}s 路径:{}", total, secondsBetween(start, end),
                 info.backupDir);
  }
  if (countsThisScan) scanEndedMs_.store(unixMillisNow());
  // While this thread is still counted alive: the manager waits for it
  // before it destroys the folders and their slots.
  handOffScanSlot();
}

void BackupDir::recursiveDirectoryTraversal(const backupDirInfo_t& info, const std::string& dir,
                                            ScanSubmitter& submitter, bool placeWatches) {
  ScanVisitor visitor(*this, submitter, placeWatches);
  mf::filesystem::WalkOptions options;
  options.threads = timing_.scanThreads;
  // A folder's path has no trailing "/" but "/" itself: "/etc", not "//etc".
  options.noDoubleSlash = true;
  // A pause lets a walk that places watches finish, submitting nothing.
  options.stop = [this, placeWatches] { return !scanstate::walkGoesOn(scanState_.load(), placeWatches); };
  // Only a walk of the whole folder settles its watches.
  const bool wholeTree = placeWatches && dir == dirInfo_.backupDir;
  const std::uint64_t wanted = watchesWanted_.load();
  const std::uint64_t mark = wholeTree ? watches_->treeWalkBegins() : 0;
  try {
    const bool finished = mf::filesystem::walkTree(dir, visitor, options);
    const ScanState state = scanState_.load();
    // Not once the folder was stopped or removed meanwhile.
    if (wholeTree && finished && state != ScanState::Stopping && state != ScanState::Gone) {
      watches_->treeWalkDone(dir, mark);
      // Only this thread raises it.
      if (watchesPlaced_.load() < wanted) watchesPlaced_.store(wanted);
    }
  } catch (const std::exception& e) {
    spdlog::error("{}, 目录:{}", e.what(), info.backupDir);
    noteError(e.what());
  }
  visitor.flushWalked();
  if (submitting()) visitor.handOverRest();
}

void BackupDir::submitScanBatch(const backupDirInfo_t& info, FileBatch& batch, records::RecordLookup& lookup,
                                long long& total) {
  const std::size_t walkedCount = batch.size();
  lookup.filter(batch);
  leftOut_.fetch_add(static_cast<long long>(walkedCount - batch.size()));
  total += static_cast<long long>(batch.size());
  if (batch.empty()) return;
  // While the worker cannot take batches the change cycles ask it with one
  // at a time; a scan batch need not wait for a time-out of its own first.
  if (workerUnavailable_.load()) {
    spdlog::warn("[静态备份线程] the upload worker is unavailable, {} entries wait for a retry: {}", batch.size(),
                 info.backupDir);
    keepForRetry(batch);
    batch.clear();
    return;
  }
  SameSecond sameSecond;
  readSameSecondTimes(batch, sameSecond);
  const UploadResult result = uploader().requestUpload(info, batch, traversal_.abortSignal());
  // A batch cut short by a stop is found again by the next full scan, and
  // says nothing about the worker.
  if (!submitting()) {
    batch.clear();
    return;
  }
  noteWorkerAnswer(result);
  if (result == UploadResult::Accepted) {
    submitted_.fetch_add(static_cast<long long>(batch.size()));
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
  bool waitForThread = false;
  {
    mf::MutexLock lock(traversalMutex_);
    if (!scanstate::paused(scanState_.load())) {
      // Before the move: a walk that goes on to place watches reads it.
      pausedAtNs_.store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    }
    // A folder whose directories are not all watched yet goes on walking (or
    // waiting for its slot) to watch them, submitting nothing; the batch in
    // flight ends now.
    moveScanLocked(watchesPending() ? ScanEvent::PauseToPlaceWatches : ScanEvent::Pause);
    waitForThread = scanState_.load() == ScanState::Paused;
  }
  if (waitForThread) waitAndForgetTraversal();
}

bool BackupDir::changedSincePause(const struct stat& st) const {
  // A second of margin for the coarser clock of some file systems.
  const std::int64_t pausedAt = pausedAtNs_.load();
  if (pausedAt == 0) return false;
  const std::int64_t changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return changed >= pausedAt - 1000000000;
}

void BackupDir::exitTraversalThread() {
  moveScan(ScanEvent::Exit);
  waitAndForgetTraversal();
}

void BackupDir::waitAndForgetTraversal() {
  waitTraversalThreadFinished();
  mf::MutexLock lock(traversalMutex_);
  traversal_.forget();
}

void BackupDir::waitTraversalThreadFinished() {
  traversal_.waitGone("traversal wait...{}", dirInfo_.backupDir, std::chrono::steady_clock::now() + timing_.stopBound);
}
