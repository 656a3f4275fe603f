#include "bench/RefusalsBench.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchAgent.h"

namespace bench {

// Named: the benchmark's sources are compiled as one unit.
namespace refusals {

// Nobody's: no process of the agent's user runs as it.
constexpr uid_t kAttacker = 65534;

std::string inSeconds(double value) { return fixed(value, 3) + " s"; }

long long fileBytes(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : 0;
}

double monotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A process of the attacking user that connects to 127.0.0.1:port and
// closes at once, over and over, for `duration` seconds; it reports how
// many connections it made through a pipe when it ends.
class Attacker {
 public:
  Attacker(int port, double duration) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only async-signal-safe calls: the benchmark has threads.
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kAttacker) != 0 || ::setuid(kAttacker) != 0) _exit(2);
      long long counts[2] = {0, 0};  // connected, failed
      const double end = monotonicSeconds() + duration;
      while (monotonicSeconds() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
          ++counts[1];
          continue;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
          ++counts[0];
        } else {
          ++counts[1];
        }
        ::close(fd);
      }
      if (::write(fds[1], counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) _exit(3);
      _exit(0);
    }
    ::close(fds[1]);
    pipe_ = fds[0];
  }
  ~Attacker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (pipe_ >= 0) ::close(pipe_);
  }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;

  // Waits for the end; the connections made and those that failed.
  std::pair<long long, long long> result() {
    long long counts[2] = {0, 0};
    ssize_t got;
    do {
      got = ::read(pipe_, counts, sizeof counts);
    } while (got < 0 && errno == EINTR);
    const int status = wait();
    if (got != static_cast<ssize_t>(sizeof counts) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("an attacking process did not finish (wait status " + std::to_string(status) + ")");
    }
    return {counts[0], counts[1]};
  }

 private:
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  int pipe_ = -1;
};

// The connections waiting in the accept queue of the listener on
// 127.0.0.1:port (the "rx_queue" of its row in /proc/net/tcp), or -1.
long long acceptQueue(int port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    if (state != "0A" || local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
    const std::size_t colon = queues.find(':');
    if (colon == std::string::npos) continue;
    return std::stoll(queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

struct FloodFigures {
  double seconds = 0;         // the flood
  double drainSeconds = 0;    // after it, until the agent had taken every connection
  long long connections = 0;  // made by the attackers, each one refused
  long long failedConnects = 0;
  double agentCpu = 0;
  long long logBytes = 0;
  long long logLines = 0;  // refusal lines the agent wrote meanwhile
  int statusSent = 0;
  int statusUnanswered = 0;  // no 200 within the prober's limit
  double statusSlowest = 0;
  double statusMedian = 0;
};

FloodFigures measureFlood(double floodSeconds, int attackers, double drainLimit) {
  BenchWorker worker(false);
  Agent agent(worker.baseUrl(), 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string logPath = agent.process().logPath();
  const std::size_t linesBefore = linesWith(agent.log(), "refused").size();
  const long long logBefore = fileBytes(logPath);
  const double cpuBefore = cpuSeconds(agent.pid());

  FloodFigures figures;
  std::atomic<bool> flooding{true};
  std::vector<double> replies;
  std::thread prober([&] {
    while (flooding.load()) {
      const auto sent = Clock::now();
      const testsupport::HttpReply reply = agent.process().get("/backup/status", {}, 5000);
      const double took = secondsSince(sent);
      replies.push_back(took);
      if (!reply.received || reply.status != 200) ++figures.statusUnanswered;
      const auto next = sent + std::chrono::milliseconds(100);
      if (Clock::now() < next) std::this_thread::sleep_until(next);
    }
  });
  const auto start = Clock::now();
  std::vector<std::unique_ptr<Attacker>> clients;
  for (int i = 0; i < attackers; ++i)
    clients.push_back(std::make_unique<Attacker>(agent.process().port(), floodSeconds));
  for (auto& client : clients) {
    const auto [made, failed] = client->result();
    figures.connections += made;
    figures.failedConnects += failed;
  }
  figures.seconds = secondsSince(start);
  flooding.store(false);
  prober.join();
  // Connections still in the listener's queue are refused too, later: the
  // figures cover the time until the agent has taken the last of them.
  const auto ended = Clock::now();
  if (!waitFor([&] { return acceptQueue(agent.process().port()) == 0; }, drainLimit, 200)) {
    std::cout << "the agent had not taken every connection " << fixed(drainLimit, 0) << " s after the flood\n";
  }
  figures.drainSeconds = secondsSince(ended);
  figures.agentCpu = cpuSeconds(agent.pid()) - cpuBefore;
  // What the agent wrote meanwhile is on disk after its next flush.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  figures.logBytes = fileBytes(logPath) - logBefore;
  figures.logLines = static_cast<long long>(linesWith(agent.log(), "refused").size() - linesBefore);
  figures.statusSent = static_cast<int>(replies.size());
  if (!replies.empty()) {
    const Summary summary = summarize(replies);
    figures.statusSlowest = summary.worst;
    figures.statusMedian = summary.median;
  }
  return figures;
}

// The figures of the agent that `binary` names (empty: the one built here).
FloodFigures measureBinary(const std::string& binary, double floodSeconds, int attackers, double drainLimit) {
  const char* current = std::getenv("KELVRA_AGENT_BINARY");
  const std::string built = current != nullptr ? current : "";
  if (!binary.empty()) ::setenv("KELVRA_AGENT_BINARY", binary.c_str(), 1);
  FloodFigures figures = measureFlood(floodSeconds, attackers, drainLimit);
  ::setenv("KELVRA_AGENT_BINARY", built.c_str(), 1);
  return figures;
}

std::string perConnection(double value, long long connections, int decimals, const std::string& unit) {
  return connections > 0 ? fixed(value / static_cast<double>(connections), decimals) + unit : "-";
}

}  // namespace refusals

int runRefusalsBench(const Options& options) {
  using namespace refusals;
  const double floodSeconds = static_cast<double>(std::max<long long>(1, options.number("seconds", 10)));
  const int attackers = static_cast<int>(std::max<long long>(1, options.number("clients", 2)));
  const std::string before = options.text("before", "");
  const double drainLimit = static_cast<double>(std::max<long long>(1, options.number("drain", 180)));
  section("Another user connecting and closing in a loop from " + std::to_string(attackers) + " processes for " +
          fixed(floodSeconds, 0) + " s");
  if (::geteuid() != 0) {
    std::cout << "skipped: the attacking processes setuid() to user " << kAttacker << ", which needs root\n";
    return 0;
  }
  std::vector<std::pair<std::string, FloodFigures>> runs;
  if (!before.empty()) runs.emplace_back("before", measureBinary(before, floodSeconds, attackers, drainLimit));
  runs.emplace_back("this build", measureBinary("", floodSeconds, attackers, drainLimit));

  std::vector<std::string> headers = {"what"};
  for (const auto& run : runs) headers.push_back(run.first);
  if (runs.size() == 2) headers.push_back("this / before");
  Table table(headers);
  const auto row = [&](const std::string& what, const std::function<std::string(const FloodFigures&)>& cell,
                       const std::function<double(const FloodFigures&)>& value) {
    std::vector<std::string> cells = {what};
    for (const auto& run : runs) cells.push_back(cell(run.second));
    if (runs.size() == 2 && value) {
      const double was = value(runs[0].second);
      cells.push_back(was > 0 ? ratio(value(runs[1].second) / was) : "-");
    } else if (runs.size() == 2) {
      cells.push_back("");
    }
    table.add(cells);
  };
  const auto rate = [](const FloodFigures& f) {
    return static_cast<double>(f.connections) / (f.seconds + f.drainSeconds);
  };
  row(
      "refused connections", [](const FloodFigures& f) { return withThousands(f.connections); },
      [](const FloodFigures& f) { return static_cast<double>(f.connections); });
  row(
      "agent still taking them after the flood", [](const FloodFigures& f) { return inSeconds(f.drainSeconds); },
      nullptr);
  row(
      "refused connections per second (flood and after)",
      [&](const FloodFigures& f) { return withThousands(static_cast<long long>(rate(f))); }, rate);
  row(
      "connects that failed", [](const FloodFigures& f) { return withThousands(f.failedConnects); }, nullptr);
  row(
      "agent CPU (flood and after)", [](const FloodFigures& f) { return inSeconds(f.agentCpu); },
      [](const FloodFigures& f) { return f.agentCpu; });
  row(
      "agent CPU per refused connection",
      [](const FloodFigures& f) { return perConnection(f.agentCpu * 1e6, f.connections, 1, " us"); },
      [](const FloodFigures& f) { return f.agentCpu / static_cast<double>(std::max<long long>(1, f.connections)); });
  row(
      "log bytes written", [](const FloodFigures& f) { return withThousands(f.logBytes); },
      [](const FloodFigures& f) { return static_cast<double>(f.logBytes); });
  row(
      "log bytes per refused connection",
      [](const FloodFigures& f) { return perConnection(static_cast<double>(f.logBytes), f.connections, 3, ""); },
      [](const FloodFigures& f) {
        return static_cast<double>(f.logBytes) / static_cast<double>(std::max<long long>(1, f.connections));
      });
  row(
      "refusal lines in the log", [](const FloodFigures& f) { return withThousands(f.logLines); }, nullptr);
  row(
      "own status requests sent (every 100 ms)", [](const FloodFigures& f) { return std::to_string(f.statusSent); },
      nullptr);
  row(
      "  of them unanswered (5 s limit)", [](const FloodFigures& f) { return std::to_string(f.statusUnanswered); },
      nullptr);
  row(
      "  median reply", [](const FloodFigures& f) { return inSeconds(f.statusMedian); },
      [](const FloodFigures& f) { return f.statusMedian; });
  row(
      "  slowest reply", [](const FloodFigures& f) { return inSeconds(f.statusSlowest); },
      [](const FloodFigures& f) { return f.statusSlowest; });
  table.print();
  if (!before.empty()) std::cout << "before: " << before << "\n";

  const FloodFigures& ours = runs.back().second;
  // At the rate measured before, four 99 MiB log files last this long.
  const double logPerSecond = static_cast<double>(ours.logBytes) / ours.seconds;
  section("Targets");
  std::cout << "  the own user served within a second throughout: "
            << (ours.statusUnanswered == 0 && ours.statusSlowest < 1.0 ? "met" : "NOT MET") << " (slowest "
            << inSeconds(ours.statusSlowest) << ", " << ours.statusUnanswered << " unanswered)"
            << "\n  log bounded, not a line per refused connection: " << (ours.logLines < 10 ? "met" : "NOT MET")
            << " (" << ours.logLines << " lines, "
            << (logPerSecond > 0 ? fixed(4.0 * 99 * 1024 * 1024 / logPerSecond / 3600, 1) + " hours"
                                 : std::string("never"))
            << " to fill the four log files at this rate)"
            << "\nload average at end: " << loadAverage() << "\n";
  if (ours.connections == 0) fail("the attacking processes made no connection");
  return anyFailed() ? 1 : 0;
}

}  // namespace bench
