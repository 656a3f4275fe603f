// FolderStatus: what one backup folder is doing, as the status command
// shows it. A copy of counters the folder keeps as it works.
#pragma once

#include <cstdint>
#include <string>

struct FolderStatus {
  std::string path;
  std::int64_t dirId = 0;
  // "stuck" (a thread of the folder has waited long for the file system),
  // "scanning" (a full scan runs or waits for its turn), "paused", "idle"
  // or "gone" (the folder's directory is not there).
  std::string state;
  // While stuck: the path the file system has not answered about (a
  // directory being opened or listed, or an entry looked at), and for how
  // long.
  std::string stuckOn;
  double stuckSeconds = 0;
  // Since the current or last full scan began: the entries it walked (kept
  // for backup), those the worker accepted (from the scan and from the
  // change cycles since), and those the record database left out as already
  // uploaded.
  long long walked = 0;
  long long submitted = 0;
  long long leftOut = 0;
  // Entries found since the full scan began that cannot be sent at all: a
  // name that is not valid UTF-8, a path of PATH_MAX bytes or more (nothing
  // could open them by their path).
  long long unsendable = 0;
  long long waiting = 0;  // entries waiting for a retry now
  // Directories holding a watch, and the topmost directories refused one at
  // the watch limit (what lies below them has none either).
  long long watched = 0;
  long long unwatched = 0;
  // Unix time in milliseconds; 0: no full scan began yet, or it still runs.
  std::int64_t scanStartedMs = 0;
  std::int64_t scanEndedMs = 0;
  // The folder's file system (statfs's type, as "ext2/ext3/ext4", "nfs",
  // "fuse"; empty until a full walk looked) and whether its changes come by
  // events alone (false on one whose changes can come from elsewhere: a
  // share, FUSE, an overlay). When a reconciliation last ended (Unix
  // milliseconds, 0: none yet), and how many entries reconciliations sent
  // that no change event had reported (on a local disk a non-zero count
  // points at a fault). Directories that could not be opened or listed,
  // waiting for a retry.
  std::string fileSystem;
  bool eventsOnly = true;
  std::int64_t lastReconciledMs = 0;
  long long missedByEvents = 0;
  long long unlisted = 0;
  // The folder's last error and when it happened (Unix milliseconds); empty
  // and 0: none. A failed batch's error goes once a batch of the folder is
  // accepted again and nothing waits for a retry any more.
  std::string lastError;
  std::int64_t lastErrorMs = 0;
};
