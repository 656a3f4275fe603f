#include "api/PathProbes.h"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include "base/WorkerThreads.h"

namespace {

// One question: answered once, by its thread or by its timer, whichever
// comes first; touched on the event loop only.
struct Question {
  Question(asio::io_context& loop, PathProbes::Done done) : timer(loop), done(std::move(done)) {}
  asio::steady_timer timer;
  PathProbes::Done done;
  bool answered = false;

  void answer(std::optional<int> result) {
    if (answered) return;
    answered = true;
    timer.cancel();
    done(result);
  }
};

}  // namespace

PathProbes::PathProbes(Post post, std::size_t maxBlocked) : post_(std::move(post)), maxBlocked_(maxBlocked) {}

void PathProbes::ask(asio::io_context& loop, std::chrono::milliseconds bound, Work work, Done done) {
  auto question = std::make_shared<Question>(loop, std::move(done));
  if (running_.load() >= maxBlocked_) {
    spdlog::warn("{} file-system questions have not been answered yet: no further one is asked", maxBlocked_);
    asio::post(loop, [question] { question->answer(std::nullopt); });
    return;
  }
  question->timer.expires_after(bound);
  question->timer.async_wait([question](const std::error_code& error) {
    if (!error) question->answer(std::nullopt);
  });
  ++running_;
  try {
    // The thread holds the question weakly: its timer keeps it alive until
    // it is answered, and only the loop ever destroys it (with its timer).
    std::thread([this, weak = std::weak_ptr<Question>(question), work = std::move(work)] {
      WorkerThreads::Scope counted;
      int result = 0;
      try {
        result = work();
      } catch (const std::exception& error) {
        spdlog::error("file-system question failed: {}", error.what());
        result = -1;
      }
      --running_;
      post_([weak, result] {
        if (const std::shared_ptr<Question> asked = weak.lock()) {
          asked->answer(result < 0 ? std::nullopt : std::optional<int>(result));
        }
      });
    }).detach();
  } catch (const std::system_error& error) {
    --running_;
    spdlog::error("cannot ask the file system on a thread of its own: {}", error.what());
    asio::post(loop, [question] { question->answer(std::nullopt); });
  }
}
