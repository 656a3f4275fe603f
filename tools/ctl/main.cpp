// kelvra-ctl: sends one command to the agent's control endpoint and prints
// the answer, "ok: <message>" or "error <code>: <message>" (or the envelope
// as received with --raw). Exit status: 0 for code 0, 1 for any other code
// or an answer that is not an envelope, 2 for a usage error, 3 when the
// agent cannot be reached.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/CUrlHttpClient.h"
#include "tools/ctl/CtlCommand.h"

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
