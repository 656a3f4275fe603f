#include "push/RepeatedTimer.h"

#include <utility>

RepeatedTimer::RepeatedTimer(asio::io_context* ioContext, std::chrono::milliseconds interval)
    : timer_(*ioContext), interval_(interval), lifetime_(std::make_shared<char>(0)) {}

RepeatedTimer::~RepeatedTimer() {
  running_.store(false);
  // Expire the token first: a completion that already sits in the loop's
  // queue with a success code must find the timer gone.
  lifetime_.reset();
  timer_.cancel();
}

void RepeatedTimer::setCallback(Callback callback) { callback_ = std::move(callback); }

void RepeatedTimer::start() {
  if (running_.load()) return;
  running_.store(true);
  wait();
}

void RepeatedTimer::wait() {
  const std::uint64_t generation = ++generation_;
  // Setting the expiry cancels the pending wait, if any.
  timer_.expires_after(interval_);
  std::weak_ptr<char> alive = lifetime_;
  timer_.async_wait([this, alive, generation](const std::error_code& ec) {
    // Test the code and the token before touching the object: after the
    // destructor either one says the object is gone.
    if (ec) return;
    if (alive.expired()) return;
    onExpired(generation);
  });
}

void RepeatedTimer::stop() {
  running_.store(false);
  timer_.cancel();
}

void RepeatedTimer::onExpired(std::uint64_t generation) {
  if (generation != generation_ || !running_.load()) return;
  // The callback may destroy this timer, which would destroy callback_ while
  // it runs; call a copy and check the token afterwards.
  const Callback callback = callback_;
  const std::weak_ptr<char> alive = lifetime_;
  if (callback) callback(std::error_code());
  if (alive.expired()) return;
  // A callback that stopped the timer, or stopped and restarted it, has
  // already decided what is pending.
  if (generation != generation_ || !running_.load()) return;
  wait();
}
