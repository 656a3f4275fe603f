#include "http/RefusalLog.h"

#include <algorithm>
#include <utility>

namespace {

// Users tell the kinds apart where it matters; the other kinds keep one key.
uid_t keyUid(RefusalKind kind, uid_t uid) {
  return kind == RefusalKind::otherUser || kind == RefusalKind::webPage ? uid : 0;
}

std::string withThousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

RefusalLog::RefusalLog(Clock clock, Duration interval, std::size_t maxKeys)
    : clock_(std::move(clock)), interval_(interval), maxKeys_(std::max<std::size_t>(1, maxKeys)) {
  entries_.reserve(maxKeys_ + 4);
}

RefusalLog::Entry* RefusalLog::find(RefusalKind kind, uid_t uid) {
  for (Entry& entry : entries_) {
    if (entry.kind == kind && entry.uid == uid) return &entry;
  }
  return nullptr;
}

RefusalLog::Entry* RefusalLog::insert(RefusalKind kind, uid_t uid, std::chrono::steady_clock::time_point now) {
  std::size_t held = 0;
  for (const Entry& entry : entries_) held += entry.uid == kOtherUsers ? 0 : 1;
  if (held >= maxKeys_) {
    forgetQuiet(now);
    held = 0;
    for (const Entry& entry : entries_) held += entry.uid == kOtherUsers ? 0 : 1;
  }
  if (held >= maxKeys_) {
    // One key per kind for everyone beyond the bound.
    if (Entry* others = find(kind, kOtherUsers)) return others;
    uid = kOtherUsers;
  }
  entries_.push_back(Entry{kind, uid, now, 0});
  return nullptr;
}

bool RefusalLog::refuse(RefusalKind kind, uid_t uid) {
  uid = keyUid(kind, uid);
  const auto now = clock_();
  Entry* entry = find(kind, uid);
  if (entry == nullptr) {
    entry = insert(kind, uid, now);
    // A new key (perhaps the other users' one): logged in full.
    if (entry == nullptr) return true;
  }
  if (entry->count == 0 && now - entry->lastLine >= interval_) {
    entry->lastLine = now;
    return true;
  }
  ++entry->count;
  const auto due = entry->lastLine + interval_;
  if (!nextDue_ || due < *nextDue_) nextDue_ = due;
  return false;
}

void RefusalLog::told(RefusalKind kind, uid_t uid) {
  Entry* entry = find(kind, keyUid(kind, uid));
  if (entry == nullptr) return;
  entry->lastLine = clock_();
  entry->count = 0;
  updateNextDue();
}

bool RefusalLog::summariesDue() const { return nextDue_ && clock_() >= *nextDue_; }

std::vector<RefusalLog::Summary> RefusalLog::takeDue() {
  std::vector<Summary> due;
  const auto now = clock_();
  for (Entry& entry : entries_) {
    if (entry.count == 0 || now - entry.lastLine < interval_) continue;
    due.push_back(Summary{entry.kind, entry.uid, entry.count, now - entry.lastLine});
    entry.count = 0;
    entry.lastLine = now;
  }
  forgetQuiet(now);
  updateNextDue();
  return due;
}

std::vector<RefusalLog::Summary> RefusalLog::takeAll() {
  std::vector<Summary> all;
  const auto now = clock_();
  for (Entry& entry : entries_) {
    if (entry.count == 0) continue;
    all.push_back(Summary{entry.kind, entry.uid, entry.count, now - entry.lastLine});
    entry.count = 0;
    entry.lastLine = now;
  }
  updateNextDue();
  return all;
}

void RefusalLog::forgetQuiet(std::chrono::steady_clock::time_point now) {
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(),
                     [&](const Entry& entry) { return entry.count == 0 && now - entry.lastLine >= interval_; }),
      entries_.end());
}

void RefusalLog::updateNextDue() {
  nextDue_.reset();
  for (const Entry& entry : entries_) {
    if (entry.count == 0) continue;
    const auto due = entry.lastLine + interval_;
    if (!nextDue_ || due < *nextDue_) nextDue_ = due;
  }
}

std::string refusalSummaryText(const RefusalLog::Summary& summary, std::size_t maxConnections) {
  const bool one = summary.count == 1;
  const std::string count = withThousands(summary.count);
  const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(summary.span).count();
  const std::string span = " in the last " + std::to_string((seconds + 500) / 1000) + " s";
  const std::string connections = one ? " more HTTP connection" : " more HTTP connections";
  const std::string whose = summary.uid == RefusalLog::kOtherUsers ? " of other users" : "";
  switch (summary.kind) {
    case RefusalKind::otherUser:
      return "refused " + count + connections + (whose.empty() ? " of user " + std::to_string(summary.uid) : whose) +
             span;
    case RefusalKind::ownerUnknown:
      return "refused " + count + connections + " whose peer's owner cannot be determined" + span;
    case RefusalKind::webPage:
      return "refused " + count + (one ? " more request" : " more requests") + " sent by web pages" + whose + span;
    case RefusalKind::beyondLimit:
      return "refused " + count + connections + " with the 503 page beyond the " + std::to_string(maxConnections) +
             " open at once" + span;
  }
  return std::string();
}
