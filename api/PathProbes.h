// PathProbes: questions about a path that the file system must answer, asked
// on threads of their own, so that the event loop never waits for a file
// system that does not answer (a network share whose server went away).
//
// Each question has a time bound: its answer comes back on the event loop,
// or, when the thread has not finished in time, no answer does. A thread
// still blocked then stays until the file system answers; at most
// maxBlocked of them run at once, and beyond, a question gets no answer at
// once. Threads are counted in WorkerThreads.
//
// ask() runs on the event-loop thread; the answers run there too, posted by
// `post` (which gives up once there is no loop any more).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace asio {
class io_context;
}

class PathProbes {
 public:
  // Work done on the probe's thread; its result is a reply code.
  using Work = std::function<int()>;
  // Runs on the event loop: the result, or none when the bound passed first.
  using Done = std::function<void(std::optional<int>)>;
  // Hands a function to the event loop; false when there is none.
  using Post = std::function<bool(std::function<void()>)>;

  PathProbes(Post post, std::size_t maxBlocked = 8);
  PathProbes(const PathProbes&) = delete;
  PathProbes& operator=(const PathProbes&) = delete;

  void ask(asio::io_context& loop, std::chrono::milliseconds bound, Work work, Done done);
  // Probe threads that have not finished.
  std::size_t running() const { return running_.load(); }

 private:
  const Post post_;
  const std::size_t maxBlocked_;
  std::atomic<std::size_t> running_{0};
};
