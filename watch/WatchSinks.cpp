/*
 * Gathers what a watcher thread found in a reusable list and passes it to the owner's callbacks. A
 * thread fills its list through next or the add methods; deliver then walks it in order, filters
 * the plain triples and makes at most one sink call per entry. Delivering threads and close meet
 * only at closing_ and sinkMutex_.
 */
#include "watch/WatchSinks.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "fs/WalkRules.h"

namespace mf {
namespace watch {

// After clear on a list of 3, the next three calls return the old entries with their old values;
// the fourth grows the vector, which may invalidate references returned earlier.
WatchDelivery& DeliveryList::next() {
  if (count_ == entries_.size()) entries_.emplace_back();
  return entries_[count_++];
}

void DeliveryList::addRescan(const std::string& root, FileWatcherImpl::RescanReason reason) {
  WatchDelivery& delivery = next();
  delivery.rescan = true;
  delivery.direct = false;
  delivery.reason = reason;
  delivery.root.assign(root);
  delivery.path.clear();
  delivery.flags = 0;
  delivery.hasFileId = false;
}

// reason keeps its old value, since deliver reads it only for rescans.
void DeliveryList::addDirect(const std::string& root, const std::string& path) {
  WatchDelivery& delivery = next();
  delivery.rescan = false;
  delivery.direct = true;
  delivery.root.assign(root);
  delivery.path.assign(path);
  delivery.flags = 0;
  delivery.hasFileId = false;
}

WatchSinks::WatchSinks(FileWatcherImpl::ChangeSink changeSink, FileWatcherImpl::RescanSink rescanSink)
    : changeSink_(std::move(changeSink)), rescanSink_(std::move(rescanSink)) {}

void WatchSinks::close() {
  // Each call checks closing_ under sinkMutex_ right before it starts, so
  // taking the mutex waits for the call in progress, if any.
  closing_.store(true);
  mf::MutexLock lock(sinkMutex_);
}

void WatchSinks::deliver(const DeliveryList& deliveries) {
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    const WatchDelivery& delivery = deliveries[i];
    if (FileWatcherImpl::exitWatcherThread_.load()) return;
    // Decided before sinkMutex_ is taken, so filtering holds up neither close nor another thread's
    // sink call.
    if (!delivery.rescan && !delivery.direct &&
        !walkrules::reportsEvent(delivery.root, delivery.path, delivery.flags, delivery.hasFileId)) {
      continue;
    }
    mf::MutexLock lock(sinkMutex_);
    if (closing_.load()) return;
    try {
      if (delivery.rescan) {
        if (rescanSink_) rescanSink_(delivery.root, delivery.reason);
      } else if (changeSink_) {
        changeSink_(delivery.path);
      }
    } catch (const std::exception& error) {
      spdlog::error("file change handler failed for {}: {}", delivery.rescan ? delivery.root : delivery.path,
                    error.what());
    } catch (...) {
      spdlog::error("file change handler failed for {}", delivery.rescan ? delivery.root : delivery.path);
    }
  }
}

}  // namespace watch
}  // namespace mf
