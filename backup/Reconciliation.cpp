/*
 * Holds the directories a reconciling walk starts with, and measures from the end of the last
 * whole walk whether another is due.
 */
#include "backup/Reconciliation.h"

#include <utility>

void Reconciliation::walkBegins(bool reconciling, std::vector<std::string> unlistedNow) {
  if (reconciling) {
    mf::MutexLock lock(unlistedMutex_);
    unlisted_ = std::move(unlistedNow);
  }
  // Stored after the list is in place, so a thread that sees true finds this walk's directories.
  walking_.store(reconciling);
}

std::vector<std::string> Reconciliation::unlisted() const {
  mf::MutexLock lock(unlistedMutex_);
  return unlisted_;
}

std::optional<std::chrono::nanoseconds> Reconciliation::dueSince(std::int64_t nowNs,
                                                                 std::chrono::milliseconds every) const {
  const std::int64_t last = lastWholeWalkNs_.load();
  if (every.count() <= 0 || last == 0) return std::nullopt;
  const std::chrono::nanoseconds since(nowNs - last);
  if (since < every) return std::nullopt;
  return since;
}
