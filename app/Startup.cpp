#include "app/Startup.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "base/ErrnoText.h"
#include "base/Globals.h"
#include "base/LogFileSink.h"
#include "base/LogText.h"
#include "base/LogTextSink.h"
#include "base/Util.h"
#include "fs/DirHandle.h"
#include "fs/FileSystem.h"

const char* const kExitLine = "------备份盘进程退出------\r\n";

std::chrono::seconds logFlushInterval() {
  // Tests read the log while the agent runs; they may ask for a shorter
  // interval. The agent otherwise flushes every 3 seconds.
  const char* configured = std::getenv("KELVRA_LOG_FLUSH_SECONDS");
  const long value = configured != nullptr ? std::strtol(configured, nullptr, 10) : 0;
  return std::chrono::seconds(value > 0 ? value : 3);
}

int initSpdLog() {
  // Standard output carries only the port announcement: until the file is
  // open (finding the home directory may already log), and for good when it
  // cannot be opened, lines go to standard error.
  const auto toStderr = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("KelvraBackupProvider", std::make_shared<LogTextSink>(toStderr)));
  const std::string path = logFilePath();
  std::string error;
  try {
    if (const auto file = LogFileSink::open(path, MAX_LOG_FILE_SIZE, MAX_LOG_FILES, &error)) {
      spdlog::set_default_logger(
          std::make_shared<spdlog::logger>("KelvraBackupProvider", std::make_shared<LogTextSink>(file)));
    } else {
      // One line whatever the path holds (a line feed in a home directory).
      std::cerr << "Log init failed: " << cleanLogText(error) << "; lines go to standard error" << std::endl;
    }
  } catch (const spdlog::spdlog_ex& e) {
    std::cerr << "Log init failed: " << cleanLogText(e.what()) << std::endl;
  }
  spdlog::flush_every(logFlushInterval());
  return 0;
}

namespace {

bool isAllDigits(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Real user id of a process, from the first field of the "Uid:" line.
bool processRealUid(const std::string& pid, uid_t* uid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 4, "Uid:") == 0) {
      *uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
      return true;
    }
  }
  return false;
}

// Base name of argv[0] of a process; empty for kernel threads and zombies.
std::string processName(const std::string& pid) {
  std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(cmdline, argv0, '\0');
  return mf::filesystem::fileName(argv0);
}

}  // namespace

bool singleInstance() {
  const std::string& name = g_applicationName_;
  if (name.empty()) return true;
  const pid_t self = static_cast<pid_t>(Util::applicationPid());
  const uid_t user = getuid();

  const mf::filesystem::DirHandle proc(opendir("/proc"));
  if (!proc) {
    spdlog::error("cannot read the process table /proc: {}", errnoText(errno));
    return false;
  }
  bool ok = true;
  while (dirent* entry = readdir(proc.get())) {
    if (!isAllDigits(entry->d_name)) continue;
    const std::string pidText = entry->d_name;
    const pid_t pid = static_cast<pid_t>(std::strtol(pidText.c_str(), nullptr, 10));
    if (pid == self) continue;
    uid_t owner = 0;
    if (!processRealUid(pidText, &owner) || owner != user) continue;
    if (processName(pidText) != name) continue;
    if (kill(pid, SIGKILL) == 0) {
      spdlog::info("killed other instance, pid {}", pid);
    } else if (errno != ESRCH) {
      spdlog::error("kill -9 {} failed: {}", pid, errnoText(errno));
      ok = false;
      break;
    }
  }
  return ok;
}

void raiseDescriptorLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    // The kernel refuses an infinite descriptor limit; nr_open is its ceiling.
    std::ifstream nrOpen("/proc/sys/fs/nr_open");
    unsigned long long ceiling = 0;
    if (!(nrOpen >> ceiling) || ceiling == 0) return;
    wanted = static_cast<rlim_t>(ceiling);
  }
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    spdlog::warn("cannot raise the open file limit to {}: {}", static_cast<unsigned long long>(wanted),
                 errnoText(errno));
  }
}

long readRunFlag(const char* text) { return std::strtol(text, nullptr, 10); }

bool readStartupHost(const std::string& startupJson, std::string* host) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(startupJson);
  } catch (const nlohmann::json::exception& e) {
    spdlog::error("json parse error {}, content is not valid json: {}", e.what(), startupJson);
    return false;
  }
  auto member = document.is_object() ? document.find("wHost") : document.end();
  // A NUL byte would cut the host where the connection library reads it.
  if (!document.is_object() || member == document.end() || !member->is_string() ||
      member->get_ref<const std::string&>().find('\0') != std::string::npos) {
    spdlog::error("json parse error {}, content is not valid json: {}",
                  "start-up document must be an object with a string \"wHost\" without NUL bytes", startupJson);
    return false;
  }
  *host = member->get<std::string>();
  return true;
}
