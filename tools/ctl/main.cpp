// kelvra-ctl: sends one command to the agent's control endpoint and prints
// the answer, "ok: <message>" or "error <code>: <message>" (or the envelope
// as received with --raw). Exit status: 0 for code 0, 1 for any other code
// or an answer that is not an envelope, 2 for a usage error, 3 when the
// agent cannot be reached. status prints the agent's status report as a
// table; with --watch on a terminal it is redrawn every second until Ctrl-C.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/CUrlHttpClient.h"
#include "tools/ctl/CtlCommand.h"
#include "tools/ctl/StatusView.h"

namespace {

constexpr long kConnectTimeoutMs = 5000;
// Delete, pause, logout and quit wait inside the agent until folder threads
// have stopped.
constexpr long kTotalTimeoutMs = 120000;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string currentDirectory() {
  std::vector<char> buffer(4096);
  return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data()) : std::string();
}

volatile std::sig_atomic_t g_interrupted = 0;

void onInterrupt(int) { g_interrupted = 1; }

// One status request; false (and said on standard error) when the agent
// cannot be reached or its answer is not a status report.
bool fetchStatus(int port, std::string* body, nlohmann::json* report) {
  CUrlHttpClient client;
  client.setUrl("http://127.0.0.1:" + std::to_string(port) + "/backup/status");
  client.setTotalTimeout(10000);
  if (!client.doGet("", kConnectTimeoutMs)) {
    std::fprintf(stderr, "kelvra-ctl: cannot reach the agent at 127.0.0.1:%d: %s\n", port, client.errorString().c_str());
    return false;
  }
  *body = client.responseBody();
  const nlohmann::json envelope = nlohmann::json::parse(*body, nullptr, false);
  if (client.responseCode() != 200 || !envelope.is_object() || !envelope.contains("data") ||
      !envelope["data"].is_object()) {
    std::fprintf(stderr, "kelvra-ctl: the agent answered HTTP %d without a status report\n", client.responseCode());
    return false;
  }
  *report = envelope["data"];
  return true;
}

// status: printed once; with --watch on a terminal, redrawn every second
// until Ctrl-C (exit status 0).
int runStatus(const ctl::CtlInvocation& invocation) {
  const bool watch = invocation.watch && ::isatty(STDOUT_FILENO) == 1;
  if (watch) {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  }
  nlohmann::json previous;
  auto previousAt = std::chrono::steady_clock::now();
  for (bool first = true;; first = false) {
    std::string body;
    nlohmann::json report;
    const auto at = std::chrono::steady_clock::now();
    if (!fetchStatus(invocation.port, &body, &report)) return 3;
    std::string screen;
    if (invocation.raw) {
      screen = body;
      if (screen.empty() || screen.back() != '\n') screen += "\n";
    } else {
      screen = ctl::formatStatus(report);
      if (watch) {
        const std::string progress =
            ctl::formatProgress(report, previous, first ? 0 : std::chrono::duration<double>(at - previousAt).count());
        if (!progress.empty()) screen += "\n" + progress;
      }
    }
    // On a terminal each report replaces the last: cursor home, clear.
    if (watch) std::fputs("\x1b[H\x1b[2J", stdout);
    std::fwrite(screen.data(), 1, screen.size(), stdout);
    std::fflush(stdout);
    if (!watch) return 0;
    previous = std::move(report);
    previousAt = at;
    const auto next = at + std::chrono::seconds(1);
    while (g_interrupted == 0 && std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (g_interrupted != 0) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ctl::CtlInvocation invocation;
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!ctl::parseCtlArguments(args, environment("KELVRA_PORT"), currentDirectory(), &invocation, &error)) {
    std::fprintf(stderr, "kelvra-ctl: %s (kelvra-ctl --help tells the usage)\n", error.c_str());
    return 2;
  }
  if (invocation.help) {
    std::fputs(ctl::kCtlUsage, stdout);
    return 0;
  }

  if (invocation.status) return runStatus(invocation);

  const std::string url = "http://127.0.0.1:" + std::to_string(invocation.port) + invocation.target;
  CUrlHttpClient client;
  client.setUrl(url);
  client.setTotalTimeout(kTotalTimeoutMs);
  bool transferred = false;
  if (invocation.method == "POST") {
    client.addQueryHeader("Content-Type", "application/json");
    transferred = client.doPost(invocation.body, kConnectTimeoutMs);
  } else {
    transferred = client.doGet("", kConnectTimeoutMs);
  }
  if (!transferred) {
    std::fprintf(stderr, "kelvra-ctl: cannot reach the agent at 127.0.0.1:%d: %s\n", invocation.port,
                 client.errorString().c_str());
    return 3;
  }

  const std::string& body = client.responseBody();
  const int status = client.responseCode();
  if (status != 200) {
    std::fprintf(stderr, "kelvra-ctl: the agent answered HTTP %d%s\n", status,
                 status == 403 ? " (refused: the endpoint serves its own user's local programs only)" : "");
    return 1;
  }
  const nlohmann::json envelope = nlohmann::json::parse(body, nullptr, false);
  const bool valid = envelope.is_object() && envelope.contains("code") && envelope["code"].is_number_integer();
  if (invocation.raw) {
    std::fwrite(body.data(), 1, body.size(), stdout);
    if (body.empty() || body.back() != '\n') std::fputc('\n', stdout);
  }
  if (!valid) {
    std::fprintf(stderr, "kelvra-ctl: the agent's answer is not a command reply: \"%s\"\n", body.c_str());
    return 1;
  }
  const long long code = envelope["code"].get<long long>();
  std::string message;
  if (envelope.contains("message") && envelope["message"].is_string()) message = envelope["message"].get<std::string>();
  if (!invocation.raw) {
    if (code == 0) {
      std::printf("%s\n", message.empty() ? "ok" : ("ok: " + message).c_str());
    } else {
      std::printf("error %lld: %s\n", code, message.c_str());
    }
  }
  return code == 0 ? 0 : 1;
}
