// BackupDir: construction, the uploader and the upload-record lookup.
#include "backup/BackupDir.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>

#include <spdlog/spdlog.h>

#include "base/ErrnoText.h"
#include "base/Globals.h"
#include "base/Mutex.h"
#include "base/Utf8.h"
#include "fs/FileSystem.h"
#include "fs/FileSystemKind.h"
#include "fs/PathForm.h"

BackupDir::BackupDir(backupDirInfo_t info) : BackupDir(std::move(info), Timing(), Services()) {}

BackupDir::BackupDir(backupDirInfo_t info, Timing timing) : BackupDir(std::move(info), timing, Services()) {}

BackupDir::BackupDir(backupDirInfo_t info, Timing timing, Services services)
    : dirInfo_(std::move(info)),
      timing_(timing),
      uploader_(services.uploader != nullptr ? services.uploader : defaultUploader()),
      records_(services.records != nullptr ? *services.records : records::UploadRecords::agent()),
      watches_(services.watches),
      flusher_(services.flusher != nullptr ? services.flusher : BatchFlusher::withOwnThread(timing.flushAge)),
      scanThreads_(services.scanThreads != nullptr ? services.scanThreads : std::make_shared<ScanThreads>()),
      scan_(dirInfo_.backupDir, services.scanSlots, this, [this, info = dirInfo_] { traversal_worker(info); }),
      watchDemand_(watches_ != nullptr),
      failed_(timing_.failedRetry,
              timing_.reconcileEvery.count() > 0 ? timing_.reconcileEvery : std::chrono::milliseconds(3600000)),
      inTemporaryDirectory_(services.inTemporaryDirectory) {}

void BackupDir::requestStopAll() {
  changeBackup_.requestStop();
  // Leaves the slot queue; a slot that comes now goes on to the next folder.
  scan_.move(ScanEvent::Remove);
  changeTraversal_.requestStop();
}

bool BackupDir::waitStopped(std::chrono::steady_clock::time_point deadline) {
  const std::string& folder = dirInfo_.backupDir;
  const bool gone = changeBackup_.waitGone("change backup wait...{}", folder, deadline) && scan_.waitGone(deadline) &&
                    changeTraversal_.waitGone("change traversal wait...{}", folder, deadline);
  changeBackup_.forget();
  scan_.forget();
  changeTraversal_.forget();
  return gone;
}

bool BackupDir::exists(const std::string& path) {
  // Notes the path for as long as the call below runs. When the file system does not answer within
  // timing_.stuckAfter, status() can name this path as the one the folder is stuck on.
  FolderActivity::Scope asking(activity_, FolderActivity::kScan0, path);
  return mf::filesystem::isExists(path);
}

bool BackupDir::statEntry(const std::string& path, struct stat* st) {
  FolderActivity::Scope asking(activity_, FolderActivity::kChangeCycle, path);
  // lstat describes a symbolic link itself, not its target. The contents of *st count only when
  // this returns true.
  return lstat(path.c_str(), st) == 0;
}

void BackupDir::resolveRoot() {
  const std::string& path = dirInfo_.backupDir;
  FolderActivity::Scope asking(activity_, FolderActivity::kScan0, path);
  const std::string resolved = mf::filesystem::resolvedPath(path).value_or(path);
  inTemporaryDirectory_.store(mf::filesystem::isSystemTempFolder(path, resolved));
  if (const auto kind = mf::filesystem::fileSystemKindOf(path)) fileSystemMagic_.store(kind->magic);
}

bool BackupDir::sendable(const std::string& path, std::atomic<bool>& named) {
  // PATH_MAX includes the terminating NUL: where it is 4096, a path of 4095 bytes passes and one
  // of 4096 is left out.
  if (path.size() >= PATH_MAX) {
    noteUnsendable(path, "its path reaches PATH_MAX", named);
    return false;
  }
  if (!utf8::isValid(path)) {
    // The worker could not open a mangled name.
    spdlog::warn("path is not valid UTF-8, left out of the upload request: {}", path);
    noteUnsendable(path, "its name is not valid UTF-8", named);
    return false;
  }
  return true;
}

std::int64_t BackupDir::wallClockNs() const {
  // A clock set in timing_ replaces the system clock for the same-second bookkeeping below.
  if (timing_.wallClockNs) return timing_.wallClockNs();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void BackupDir::readSameSecondTimes(const FileBatch& batch, SameSecond& sameSecond) {
  const std::int64_t now = wallClockNs();
  sameSecond.sentNs = now;
  for (const auto& entry : batch) {
    // Only entries of the last two seconds cost a look: the walk kept whole
    // seconds, and the time the worker may read is the one there now.
    if (!RecentSubmissions::atRisk(static_cast<long long>(entry.second), now)) continue;
    struct stat st {};
    if (lstat(entry.first.c_str(), &st) != 0) continue;
    sameSecond.times.emplace_back(entry.first, RecentSubmissions::nanosecondsOf(st.st_mtim));
  }
}

// Takes the SameSecond that readSameSecondTimes() filled for the batch. Of its entries only those
// found in accepted are remembered, each with the modification time read then, not one read now.
void BackupDir::rememberSubmitted(const FileBatch& accepted, const SameSecond& sameSecond) {
  if (sameSecond.times.empty()) return;
  const std::int64_t now = wallClockNs();
  for (const auto& [path, mtimeNs] : sameSecond.times) {
    if (accepted.count(path) != 0) recent_.remember(path, mtimeNs, sameSecond.sentNs, now);
  }
}

void BackupDir::noteUnsendable(const std::string& path, const char* why, std::atomic<bool>& named) {
  counters_.addUnsendable(1);
  if (!named.exchange(true)) noteError(std::string("left out, ") + why + ": " + path);
}

BackupDir::~BackupDir() {
  // From here on no slot reaches the folder; a start through its claim in
  // progress has ended.
  scan_.revokeClaim();
  // The manager stops every thread before it destroys a folder; a thread
  // still running here would outlive the object it works on.
  if (!threadsGone()) {
    spdlog::error("backup folder destroyed with running threads, stopping them: {}", dirInfo_.backupDir);
    requestStopAll();
    while (!waitStopped(std::chrono::steady_clock::now() + timing_.stopBound)) {
    }
  }
}

namespace {

// Stands in when no uploader was handed over: nothing leaves, and the
// batches wait in the cache map as for a worker that cannot be reached.
class NoUploader final : public Uploader {
 public:
  UploadResult requestUpload(const backupDirInfo_t& dirInfo, const FileBatch& files, AbortSignal*) override {
    spdlog::error("no uploader is set: {} entries of {} are not sent", files.size(), dirInfo.backupDir);
    return UploadResult::Unavailable;
  }
};

}  // namespace

Uploader& BackupDir::uploader() const {
  // Created on the first call and shared by all folders, which works because it keeps no state.
  static NoUploader none;
  return uploader_ != nullptr ? *uploader_ : none;
}

sqlite3* BackupDir::openDB() { return records::openDatabase(records::databasePath()); }

// g_uid is read at each call, so a name kept across a change of it still points to the table of
// the earlier value.
std::string BackupDir::tableName(const std::string& backupDir) { return records::tableName(g_uid.load(), backupDir); }

bool BackupDir::isTableExist(sqlite3* db, const std::string& table) { return records::tableExists(db, table); }

void BackupDir::filterFileInDB(sqlite3* db, const std::string& table, FileBatch& batch) {
  records::filterBatch(db, table, batch);
}

records::RecordLookup BackupDir::openLookup(const std::string& backupDir, bool firstLook) {
  return records_.openLookup(tableName(backupDir), firstLook);
}

unsigned long long BackupDir::lastWriteTime(const std::string& path) {
  struct stat st {};
  // Whole seconds, and for a symbolic link the time of the link itself. The 0 returned on failure
  // cannot be told from a file dated at the epoch.
  if (lstat(path.c_str(), &st) == 0) return static_cast<unsigned long long>(st.st_mtime);
  std::cerr << "Failed to get file attributes. Error: " << errnoText(errno) << std::endl;
  return 0;
}

void BackupDir::keepForRetry(const FileBatch& failed) {
  // An entry reported again meanwhile keeps its newer time.
  cacheFiles_.putBack(failed);
  ensureChangeBackupThread();
}

std::int64_t BackupDir::unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string BackupDir::uploadFailure(UploadResult result, std::size_t entries) {
  // Any result other than Refused gets the second wording. Refused with one entry reads "the
  // upload worker refused a batch (1 entry waits for a retry)".
  return std::string(result == UploadResult::Refused ? "the upload worker refused a batch ("
                                                     : "the upload worker could not take a batch (") +
         std::to_string(entries) + (entries == 1 ? " entry waits" : " entries wait") + " for a retry)";
}

void BackupDir::noteError(std::string error, ErrorKind kind) {
  counters_.noteError(std::move(error), kind, unixMillisNow());
}

void BackupDir::clearUploadErrorOnceDelivered() {
  if (waitingEntryCount() != 0) return;
  counters_.clearError(ErrorKind::Upload);
}

void BackupDir::noteUnlistable(const std::string& dir, int error, bool opening, bool fullScan) {
  if (!opening) {
    spdlog::warn("{}cannot list directory, {}: {}", fullScan ? "[静态备份线程] " : "[动态检索线程] ", errnoText(error),
                 dir);
  } else if (fullScan) {
    spdlog::info("Cannot open directory: {}", dir);
  } else {
    spdlog::info("Cannot open directory:  {}", dir);
  }
  // Gone, or replaced by something that is not a directory, since it was
  // listed: its removal is a change of its own, and nothing is missing.
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return;
  failed_.note(dir, std::chrono::steady_clock::now());
  noteError(std::string(opening ? "cannot open directory: " : "cannot list directory: ") + dir + " (" +
                errnoText(error) + ")",
            ErrorKind::Directory);
}

void BackupDir::listedWhole(const std::string& dir) {
  if (failed_.empty()) return;
  failed_.forget(dir);
  if (failed_.empty()) counters_.clearError(ErrorKind::Directory);
}

void BackupDir::forgetUnlistedUnlessFailing(const std::string& path) {
  if (failed_.empty()) return;
  // Not a directory any more, or gone: nothing left to retry. A file system
  // that fails to answer about it is another matter.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 && errno != ENOENT && errno != ENOTDIR) return;
  failed_.forget(path);
  if (failed_.empty()) counters_.clearError(ErrorKind::Directory);
}

long long BackupDir::countUnreported(const FileBatch& batch) {
  std::vector<const std::string*> candidates;
  candidates.reserve(batch.size());
  for (const auto& entry : batch) candidates.push_back(&entry.first);
  cacheFiles_.keepUnknown(candidates);
  if (candidates.empty()) return 0;
  changeFiles_.dropQueued(candidates);
  const std::vector<std::string> unlisted = reconciliation_.unlisted();
  long long unreported = 0;
  for (const std::string* path : candidates) {
    // Below a directory that could not be listed: not the events' miss.
    if (std::any_of(unlisted.begin(), unlisted.end(),
                    [&](const std::string& dir) { return mf::filesystem::isSubsetPath(dir, *path); })) {
      continue;
    }
    // A directory's own time moves with its entries, which the events
    // report instead of it: only its entries count.
    struct stat st {};
    if (lstat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    ++unreported;
  }
  return unreported;
}

void BackupDir::reconcile() {
  reconciliation_.want();
  traversalDir(dirInfo_.backupDir);
}

void BackupDir::maintain(std::chrono::steady_clock::time_point now, const std::function<bool()>& rootGone) {
  for (const std::string& dir : failed_.due(now)) {
    spdlog::info("walking again a directory that could not be listed: {}", dir);
    changeTask(dir);
  }
  const bool elsewhere = mf::filesystem::changesFromElsewhere(fileSystemMagic_.load());
  const std::chrono::milliseconds every = elsewhere ? timing_.reconcileRemoteEvery : timing_.reconcileEvery;
  const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::optional<std::chrono::nanoseconds> since = reconciliation_.dueSince(nowNs, every);
  if (!since) return;
  // Never beside a scan, on a paused folder, one that is gone or one whose
  // file system does not answer.
  if (scan_.state() != ScanState::Idle || directoryMissing_.load() || inTemporaryDirectory_.load() ||
      activity_.longest(timing_.stuckAfter).stuck || rootGone()) {
    return;
  }
  spdlog::info("reconciling the folder with what the upload worker holds ({} s since its last full scan): {}",
               since->count() / 1000000000, dirInfo_.backupDir);
  reconcile();
}

FolderStatus BackupDir::status() {
  FolderStatus status;
  status.path = dirInfo_.backupDir;
  status.dirId = dirInfo_.dirId;
  // Told by what the folder's threads found, never by asking the file
  // system here: the status is answered on the event loop.
  const FolderActivity::Stuck stuck = activity_.longest(timing_.stuckAfter);
  if (stuck.stuck) {
    status.state = "stuck";
    status.stuckOn = stuck.path;
    status.stuckSeconds = std::chrono::duration<double>(stuck.waited).count();
  } else if (directoryMissing_.load()) {
    status.state = "gone";
  } else if (scanstate::paused(scan_.state())) {
    status.state = "paused";
  } else if (traversalRunning() || traversalQueued()) {
    status.state = "scanning";
  } else {
    status.state = "idle";
  }
  counters_.fill(status);
  status.waiting = static_cast<long long>(waitingEntryCount());
  if (const std::uint64_t magic = fileSystemMagic_.load()) {
    const mf::filesystem::FileSystemKind kind = mf::filesystem::kindOfMagic(magic);
    status.fileSystem = kind.name;
    status.eventsOnly = !kind.changesFromElsewhere;
  }
  status.unlisted = static_cast<long long>(failed_.size());
  return status;
}

void BackupDir::noteWorkerAnswer(UploadResult result) {
  switch (uploadWorker_.note(result)) {
    case WorkerAvailability::Move::Lost:
      spdlog::warn("the upload worker cannot take batches; asking it with one batch per cycle: {}", dirInfo_.backupDir);
      break;
    case WorkerAvailability::Move::Back:
      spdlog::info("the upload worker takes batches again: {}", dirInfo_.backupDir);
      break;
    case WorkerAvailability::Move::None:
      break;
  }
}
