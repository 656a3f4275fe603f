// The HTTP clients of upload requests, kept between requests so each keeps
// its connection to the upload worker open: a thread that sends one batch
// after another reuses one connection (libcurl opens a new one when the
// worker has closed it, or when the worker's address changed).
//
// Thread-safe. A client is used by one thread between take() and give().
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/Mutex.h"
#include "net/CUrlHttpClient.h"

class UploadClients {
 public:
  explicit UploadClients(std::size_t keep = 8) : keep_(keep) {}

  // A client kept from an earlier request, or a new one.
  std::unique_ptr<CUrlHttpClient> take() {
    {
      mf::MutexLock lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<CUrlHttpClient> client = std::move(idle_.back());
        idle_.pop_back();
        return client;
      }
    }
    return std::make_unique<CUrlHttpClient>();
  }
  // Keeps a client whose exchange completed, with its connection, unless
  // enough are kept; the caller has detached its abort signal.
  void give(std::unique_ptr<CUrlHttpClient> client) {
    mf::MutexLock lock(mutex_);
    if (idle_.size() < keep_) idle_.push_back(std::move(client));
  }

 private:
  const std::size_t keep_;
  mf::Mutex mutex_;
  std::vector<std::unique_ptr<CUrlHttpClient>> idle_ GUARDED_BY(mutex_);
};
