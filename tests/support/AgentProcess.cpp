/*
 * Starts the agent for a test, reads the port it announces on standard output, then talks to it
 * over loopback HTTP. The constructor settles the home, the push host and the startup JSON first,
 * because the command line and environment are built from them. A request goes from get() or
 * post() through httpRequest(), which frames it, and rawExchange(), which moves the bytes, to
 * parseReply(), which splits the answer. The port stays 0 when waitForPort is off, so requests,
 * and logThroughNow() which sends one, need the announcement to have been read.
 */
#include "tests/support/AgentProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/Wait.h"

namespace testsupport {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The pid tells concurrent test processes apart and the counter tells agents of one process apart:
// pid 4242 gives kbp-agent-4242-0, then kbp-agent-4242-1.
std::string uniqueName() {
  static std::atomic<int> counter{0};
  return "kbp-agent-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // HTTP field names ignore case. The first match wins, and a missing header looks the same as
    // an empty one.
    if (lower(key) == lower(name)) return value;
  }
  return std::string();
}

std::string rawExchange(int port, const std::string& bytes, int timeoutMs) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error instead of a SIGPIPE that would end the test.
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // One deadline covers the whole reply, so a peer that trickles bytes cannot stretch the wait.
    // On time-out the bytes read so far are returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[8192];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd descriptor{fd, POLLIN, 0};
      if (poll(&descriptor, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

HttpReply parseReply(const std::string& raw) {
  HttpReply reply;
  reply.raw = raw;
  const size_t end = raw.find("\r\n\r\n");
  // Without the blank line that ends the headers only raw is filled in, so a reply cut off earlier
  // also counts as not received.
  if (end == std::string::npos) return reply;
  reply.received = true;
  size_t lineEnd = raw.find("\r\n");
  reply.statusLine = raw.substr(0, lineEnd);
  const size_t space = reply.statusLine.find(' ');
  // For "HTTP/1.0 200 OK" the space is at index 8; atoi starts at 9 and stops at the next space,
  // giving 200.
  if (space != std::string::npos) reply.status = std::atoi(reply.statusLine.c_str() + space + 1);
  size_t start = lineEnd + 2;
  // The last header's line end is at end itself, so start becomes end + 2 and the loop stops.
  // Without headers the first line already ends there and the loop never runs.
  while (start < end) {
    lineEnd = raw.find("\r\n", start);
    const std::string line = raw.substr(start, lineEnd - start);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    start = lineEnd + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

HttpReply httpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                      const HeaderList& headers, int timeoutMs) {
  // rawExchange() reads until the peer closes, which an HTTP/1.0 server does after its reply
  // unless keep-alive was agreed.
  std::string request = method + " " + target + " HTTP/1.0\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  return parseReply(rawExchange(port, request, timeoutMs));
}

AgentProcess::AgentProcess() : AgentProcess(Options()) {}

AgentProcess::AgentProcess(const Options& options) : clientSecret_(options.clientSecret) {
  if (options.home.empty()) {
    ownHome_ = std::make_unique<TestDir>("kelvra-agent");
    homePath_ = ownHome_->path();
  } else {
    homePath_ = options.home;
  }
  std::string pushUri = options.pushUri;
  if (options.ownPushHost) {
    pushHost_ = std::make_unique<peerkit::LocalWsServer>();
    pushUri = pushHost_->uri();
  }
  const std::string startup =
      options.startupJson.empty() ? nlohmann::json({{"wHost", pushUri}}).dump() : options.startupJson;
  executable_ = homePath_ + "/" + (options.executableName.empty() ? uniqueName() : options.executableName);
  // symlink() fails if the name exists, which can happen when a test reuses a home and an
  // executable name.
  unlink(executable_.c_str());
  if (symlink(agentBinary().c_str(), executable_.c_str()) != 0) throw std::runtime_error("symlink failed");

  ProcessOptions process;
  process.argv = options.launcher;
  // With a launcher, its first word becomes argv[0] and the agent's command line follows as its
  // arguments.
  process.argv.insert(process.argv.end(), {executable_, startup, options.runFlag});
  process.env = options.env;
  // Set after the copy of options.env, so home and secret override entries there. The flush
  // interval is only a default: a value in options.env wins.
  process.env["KELVRA_BACKUP_HOME"] = homePath_;
  process.env["KELVRA_CLIENT_SECRET"] = options.clientSecret;
  if (process.env.count("KELVRA_LOG_FLUSH_SECONDS") == 0) process.env["KELVRA_LOG_FLUSH_SECONDS"] = "1";
  process_ = std::make_unique<ChildProcess>(process);
  if (options.waitForPort) {
    if (!process_->readLine(&announcement_, 30000)) throw std::runtime_error("the agent announced no port");
    const nlohmann::json parsed = nlohmann::json::parse(announcement_, nullptr, false);
    // A line that is not JSON parses to a discarded value, which is no object, so it ends as port
    // 0 and the throw below. The members built so far are then destroyed, which ends the child.
    port_ = parsed.is_object() ? parsed.value("fileServicePort", 0) : 0;
    if (port_ == 0) throw std::runtime_error("unexpected announcement: " + announcement_);
  }
}

// Members go in reverse order of declaration: the process ends first, then its push host, and its
// own home folder last.
AgentProcess::~AgentProcess() = default;

std::string AgentProcess::logPath() const {
  return homePath_ + "/Library/Application Support/kelvra/CPP/Logs/backup.provider.log";
}

std::string AgentProcess::log() const { return readFile(logPath()); }

std::string AgentProcess::logThroughNow(int timeoutMs) const {
  // Shared by all instances, so a mark never repeats, even when two agents use the same home and
  // log.
  static std::atomic<int> counter{0};
  const std::string target = "/backup/verify?absPath=/kelvra-log-mark-" + std::to_string(counter++);
  get(target);
  std::string text;
  const bool found = waitUntil(
      [&] {
        text = log();
        // The comma closes the match; without it mark 1 would also be found in the line of mark
        // 12.
        return text.find("Received: " + target + ",") != std::string::npos;
      },
      timeoutMs, 50);
  return found ? text : std::string();
}

int AgentProcess::countInLog(const std::string& part) const {
  const std::string text = log();
  int count = 0;
  // The search resumes after the whole match, so overlaps are not counted: "aa" occurs twice in
  // "aaaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

bool AgentProcess::waitForLog(const std::string& part, int timeoutMs) const {
  return waitUntil([&] { return log().find(part) != std::string::npos; }, timeoutMs, 50);
}

HttpReply AgentProcess::get(const std::string& target, const HeaderList& headers, int timeoutMs) const {
  return httpRequest(port_, "GET", target, "", headers, timeoutMs);
}

HttpReply AgentProcess::post(const std::string& target, const std::string& body, const HeaderList& headers,
                             int timeoutMs) const {
  return httpRequest(port_, "POST", target, body, headers, timeoutMs);
}

int AgentProcess::waitForExit(int timeoutMs) {
  if (!process_->wait(timeoutMs)) return -1;
  return process_->exitCode();
}

}  // namespace testsupport
