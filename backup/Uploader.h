// Uploader: where the backup engine hands its batches. The control API's
// UploadClient implements it with signed upload-task requests to the upload
// worker; engine tests use an in-process fake. The engine knows nothing of
// HTTP but this interface.
//
// Implementations are called from every folder's threads, several at once,
// and must be thread-safe.
#pragma once

#include "backup/UploadRecords.h"
#include "base/BackupDirInfo.h"

class AbortSignal;

// What became of one batch.
enum class UploadResult {
  Accepted,     // the worker took the batch
  Refused,      // the worker answered, and refused this batch only
  Unavailable,  // no usable answer (unreachable, hanging past the limit, broken): the worker takes no batch now
  Skipped,      // logged out: nothing was sent
};

class Uploader {
 public:
  virtual ~Uploader() = default;
  // Sends one batch of a folder and waits for the answer. An attached abort
  // signal ends an in-flight request at once (Unavailable).
  virtual UploadResult requestUpload(const backupDirInfo_t& dirInfo, const FileBatch& files,
                                     AbortSignal* abort = nullptr) = 0;
};

// The process's uploader, handed over at start-up (main sets the endpoint's
// UploadClient before the event loop runs); backup managers made without one of their
// own use it. Null until set. Thread-safe.
void setDefaultUploader(Uploader* uploader);
Uploader* defaultUploader();
