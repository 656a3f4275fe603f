#include "base/BackgroundPriority.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/ErrnoText.h"
#include "base/Mutex.h"

namespace background {

namespace {

// From linux/ioprio.h: the class in the top bits, the level below.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioLowestLevel = 7;

thread_local bool t_lowered = false;

// Starts threads of normal priority for any caller. It is started by the
// first thread start or the first thread to lower itself, whichever comes
// first (before it lowers itself), so it has the normal priority.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher();  // outlives every worker; never joined
    return *launcher;
  }

  std::thread start(std::function<void()> fn) {
    std::packaged_task<std::thread()> task([fn = std::move(fn)]() mutable { return std::thread(std::move(fn)); });
    std::future<std::thread> result = task.get_future();
    {
      mf::MutexLock lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notifyOne();
    return result.get();  // rethrows what std::thread threw
  }

 private:
  Launcher() { std::thread(&Launcher::run, this).detach(); }

  void run() {
    for (;;) {
      std::packaged_task<std::thread()> task;
      {
        mf::MutexLock lock(mutex_);
        wake_.wait(lock, [this]() REQUIRES(mutex_) { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  mf::Mutex mutex_;
  mf::CondVar wake_;
  std::deque<std::packaged_task<std::thread()>> queue_ GUARDED_BY(mutex_);
};

}  // namespace

bool parseMode(const std::string& text, Mode* mode) {
  if (text == "idle") {
    *mode = Mode::Idle;
  } else if (text == "nice") {
    *mode = Mode::Nice;
  } else if (text == "off") {
    *mode = Mode::Off;
  } else {
    return false;
  }
  return true;
}

Mode mode() {
  static const Mode chosen = [] {
    Mode value = Mode::Nice;
    const char* text = std::getenv("KELVRA_BACKGROUND_PRIORITY");
    if (text != nullptr && *text != '\0' && !parseMode(text, &value)) {
      spdlog::warn("KELVRA_BACKGROUND_PRIORITY is \"{}\", not nice, idle or off: full scans run at nice 19", text);
      value = Mode::Nice;
    }
    return value;
  }();
  return chosen;
}

void lowerThisThread() {
  const Mode chosen = mode();
  if (chosen == Mode::Off || t_lowered) return;
  Launcher::instance();  // started while this thread still has the normal priority
  t_lowered = true;
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  static std::once_flag warned;
  int failed = 0;
  if (chosen == Mode::Idle) {
    struct sched_param param {};
    if (::sched_setscheduler(tid, SCHED_IDLE, &param) != 0) failed = errno;
  } else if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19) != 0) {
    failed = errno;
  }
  const int ioprio = (kIoprioClassBestEffort << kIoprioClassShift) | kIoprioLowestLevel;
  if (failed == 0 && ::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, ioprio) != 0) failed = errno;
  if (failed != 0) {
    std::call_once(warned,
                   [failed] { spdlog::warn("cannot lower the priority of the full scans: {}", errnoText(failed)); });
  }
}

int raiseEveryThreadForExit() {
  if (mode() == Mode::Off) return 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  // The main thread is never lowered: its priority is the process's own.
  errno = 0;
  const int normal = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (errno != 0) {
    ::closedir(tasks);
    return 0;
  }
  int raised = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || tid <= 0) continue;
    const pid_t id = static_cast<pid_t>(tid);
    bool changed = false;
    if (::sched_getscheduler(id) == SCHED_IDLE) {
      struct sched_param param {};
      changed = ::sched_setscheduler(id, SCHED_OTHER, &param) == 0;
    }
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(id));
    if (errno == 0 && nice > normal && ::setpriority(PRIO_PROCESS, static_cast<id_t>(id), normal) == 0) {
      changed = true;
    }
    if (changed) ++raised;
  }
  ::closedir(tasks);
  return raised;
}

std::thread startNormal(std::function<void()> fn) {
  // Threads started by a lowered thread are lowered without knowing it (the
  // flag is the lowering thread's own): while scans are lowered every such
  // start goes through the launcher.
  if (mode() == Mode::Off) return std::thread(std::move(fn));
  return Launcher::instance().start(std::move(fn));
}

}  // namespace background
