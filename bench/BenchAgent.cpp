/*
 * Runs a benchmark program's chosen mode and reads the running agent's log text. runModes parses
 * the command line, installs the signal handlers and prepares the environment before the mode
 * starts. The handlers share one process group id with the Agent class, which sets it on start and
 * clears it after the agent has ended. The remaining functions take log text apart or poll a
 * condition.
 */
#include "bench/BenchAgent.h"

#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <thread>

namespace bench {

namespace {

// 0 means no agent is running. It is atomic because the signal handler reads it.
std::atomic<pid_t> g_agentGroup{0};

void onSignal(int signal) {
  const pid_t group = g_agentGroup.load();
  // The guard matters: kill(-0, ...) would signal the benchmark's own process group.
  if (group > 0) kill(-group, SIGKILL);
  // With the default action back, the raised signal ends the benchmark as that signal normally
  // would.
  std::signal(signal, SIG_DFL);
  raise(signal);
}

}  // namespace

void installAgentCleanup() {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
}

void trackAgentGroup(pid_t group) { g_agentGroup.store(group); }

int runModes(int argc, char** argv, const std::vector<std::string>& flags, const std::string& usage,
             const std::vector<BenchMode>& modes) {
  std::vector<std::string> withHelp = flags;
  // Marked as taking no value, so that "--help MODE" does not swallow the mode's name.
  withHelp.push_back("help");
  const Options options(argc, argv, withHelp);
  if (options.positional().size() != 1 || options.flag("help")) {
    std::cerr << usage;
    return options.flag("help") ? 0 : 2;
  }
  const std::string name = options.positional()[0];
  installAgentCleanup();
  prepareEnvironment();
  try {
    for (const BenchMode& mode : modes) {
      if (mode.name != name) continue;
      std::vector<std::string> known = mode.options;
      known.push_back("help");
      options.allowOnly(known, usage);
      return mode.run(options);
    }
  } catch (const std::exception& e) {
    std::cerr << "benchmark failed: " << e.what() << "\n";
    return 1;
  }
  std::cerr << usage;
  return 2;
}

std::optional<double> scanSecondsOf(const std::string& line) {
  const std::string key = "检索时间:";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(line.c_str() + at + key.size(), nullptr);
}

std::optional<std::chrono::system_clock::time_point> logTime(const std::string& line) {
  std::tm parts{};
  int millis = 0;
  if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                  &parts.tm_min, &parts.tm_sec, &millis) != 7) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  parts.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&parts);
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    const std::size_t begin = text.rfind('\n', at);
    const std::size_t end = text.find('\n', at);
    // On the first line begin is npos, and begin + 1 wraps to 0, so the length is still right.
    lines.push_back(text.substr(begin == std::string::npos ? 0 : begin + 1,
                                end == std::string::npos ? std::string::npos : end - (begin + 1)));
  }
  return lines;
}

bool waitFor(const std::function<bool()>& condition, double timeoutSeconds, int pollMs) {
  const auto start = Clock::now();
  while (!condition()) {
    if (secondsSince(start) > timeoutSeconds) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

}  // namespace bench
