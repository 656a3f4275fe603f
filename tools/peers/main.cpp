// kelvra-peers: the agent's peers on one machine (push host, upload worker,
// desktop worker) for demos, tests and benchmarks. The main thread starts
// them, prints where they listen, then waits for SIGINT, SIGTERM or a
// shutdown request and stops them; every other thread belongs to the kit.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "backup/UploadRecords.h"
#include "base/ErrnoText.h"
#include "tools/peers/EventLog.h"
#include "tools/peers/PeerKit.h"
#include "tools/peers/PeerKitOptions.h"
#include "tools/peers/RecordWriter.h"

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Puts the working directory in front of a relative path: in /srv, "data" becomes "/srv/data".
// Parts such as ".." are not resolved, and if getcwd fails the path comes back unchanged.
std::string absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::vector<char> buffer(4096);
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return path;
  return std::string(buffer.data()) + "/" + path;
}

// Returns the exit status so that main can report and leave in one statement; bad arguments exit
// with 2 instead.
int fail(const std::string& message) {
  std::fprintf(stderr, "kelvra-peers: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread inherits the blocked set; the signals arrive on signalFd.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Has to precede the start of the kit's threads. A thread created with these signals unblocked
  // could receive SIGINT itself, and its default action would end the process without an orderly
  // stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Library log lines must never mix with the announcement on standard output.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("kelvra-peers"));

  peers::PeerKitOptions options;
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!peers::parsePeerKitOptions(args, environment("KELVRA_BACKUP_HOME"), environment("KELVRA_CLIENT_SECRET"),
                                  &options, &error)) {
    std::fprintf(stderr, "kelvra-peers: %s (kelvra-peers --help tells the usage)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(peers::kPeerKitUsage, stdout);
    return 0;
  }
  // Done before the path goes into the environment, so that its meaning no longer depends on the
  // working directory.
  options.home = absolute(options.home);
  if (options.secret.empty()) {
    std::fprintf(stderr, "kelvra-peers: warning: the client secret is empty; keys signed with another secret fail\n");
  }

  // The record database lies where the agent of the same home looks for it.
  if (::setenv("KELVRA_BACKUP_HOME", options.home.c_str(), 1) != 0) return fail("cannot set KELVRA_BACKUP_HOME");
  const std::string databasePath = records::databasePath();
  std::unique_ptr<peers::RecordWriter> records = peers::RecordWriter::open(databasePath, &error);
  if (!records) return fail(error);

  std::unique_ptr<peers::EventLog> events;
  if (options.quiet) {
    events = std::make_unique<peers::EventLog>();
  } else if (!options.logPath.empty()) {
    events = peers::EventLog::toFile(options.logPath, &error);
    if (!events) return fail(error);
  } else {
    events = std::make_unique<peers::EventLog>(stdout, true);
  }

  // Uses the same set that was blocked above, since a signalfd only yields signals that are not
  // delivered the ordinary way. A signal that came during start-up is still pending and is read as
  // soon as the loop polls.
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) return fail(std::string("signalfd: ") + errnoText(errno));

  // Declared after records and events, whose raw pointers it is given, so that it is destroyed
  // before them on every return.
  std::unique_ptr<peers::PeerKit> kit;
  try {
    peers::PeerKitConfig config;
    config.secret = options.secret;
    config.uid = options.uid;
    config.pushPort = options.pushPort;
    config.workerPort = options.workerPort;
    config.desktopPort = options.desktopPort;
    config.mode = options.mode;
    kit = std::make_unique<peers::PeerKit>(config, records.get(), events.get());
  } catch (const std::exception& e) {
    ::close(signalFd);
    return fail(e.what());
  }

  std::printf("%s\n", kit->announcement().c_str());
  // Standard output is fully buffered when it is a pipe; without this flush, a program waiting for
  // the announcement might not see it yet.
  std::fflush(stdout);
  std::printf("push host:      %s\n", kit->pushUri().c_str());
  std::printf("upload worker:  %s (mode %s, uid %lld)\n", kit->workerUrl().c_str(), options.mode.text().c_str(),
              static_cast<long long>(options.uid));
  std::printf("desktop worker: %s\n", kit->desktopUrl().c_str());
  std::printf("records:        %s\n", databasePath.c_str());
  std::fflush(stdout);
  events->release();
  events->write("peer kit: started; push " + kit->pushUri() + ", worker " + kit->workerUrl() + ", desktop " +
                kit->desktopUrl());

  std::string reason = "shutdown request";
  for (;;) {
    // Waits without a timeout on both ways to stop, a signal or a shutdown request to the kit.
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {kit->shutdownFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      // An interrupted poll is no failure; other errors end the loop, and the kit is still stopped
      // in order.
      if (errno == EINTR) continue;
      reason = std::string("poll failed: ") + errnoText(errno);
      break;
    }
    // Looked at first, so the signal is named as the reason when both descriptors are ready.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        // Only two signals are in the set, so whatever is not SIGINT is SIGTERM.
        reason = info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM";
      }
      break;
    }
    // The descriptor is not drained, as the loop never polls it again.
    if (fds[1].revents & POLLIN) break;
  }
  events->write("peer kit: stopping (" + reason + ")");
  kit->stop();
  // Destroys the kit explicitly while the log and the record writer still exist.
  kit.reset();
  ::close(signalFd);
  return 0;
}
