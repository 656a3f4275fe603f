// RepeatedTimer: calls a callback again and again on an event loop, with a
// fixed pause counted from the moment the previous call returned (fixed
// delay: a slow callback stretches the period, missed periods are not made
// up). It can be started and stopped any number of times; at most one wait
// is pending at any time.
//
// Not thread-safe: construction, setCallback, start, wait, stop and the
// destructor run on the event loop's thread (or before the loop runs), as do
// the callbacks. The loop must outlive the timer. Destroying the timer, even
// from inside its own callback or while a completion is already queued on
// the loop, guarantees that no further callback runs and that no completion
// touches the destroyed object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

class RepeatedTimer {
 public:
  using Callback = std::function<void(const std::error_code&)>;

  // Nothing is scheduled until start().
  RepeatedTimer(asio::io_context* ioContext, std::chrono::milliseconds interval);
  ~RepeatedTimer();
  RepeatedTimer(const RepeatedTimer&) = delete;
  RepeatedTimer& operator=(const RepeatedTimer&) = delete;

  // Set once, before the first start().
  void setCallback(Callback callback);
  // Stopped -> running, first callback one interval later. No effect on a
  // running timer: the pending expiry keeps its time.
  void start();
  // Schedules the next expiry one interval from now, replacing a pending one.
  void wait();
  // Running -> stopped; the pending wait is cancelled.
  void stop();
  bool running() const { return running_.load(); }

 private:
  void onExpired(std::uint64_t generation);

  asio::steady_timer timer_;
  std::chrono::milliseconds interval_;
  Callback callback_;
  std::atomic<bool> running_{false};
  // Number of the latest wait(); a completion of an older wait is stale even
  // when it was queued with success before the newer wait replaced it.
  std::uint64_t generation_ = 0;
  // Completions hold a weak reference; it expires when the timer is destroyed.
  std::shared_ptr<char> lifetime_;
};
