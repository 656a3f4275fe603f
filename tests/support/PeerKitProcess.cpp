/*
 * Runs the peer kit as a child process and wraps its HTTP control endpoints in methods. The
 * constructor blocks until the child prints one line of JSON, which supplies the URLs and, through
 * them, the ports. Each later call is a separate httpRequest(): reports() asks the desktop port,
 * the other calls the worker port.
 */
#include "tests/support/PeerKitProcess.h"

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

int portOf(const std::string& url) {
  const size_t colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty are treated alike, so the error names the variable instead of a later exec
  // failing on an empty path.
  if (value == nullptr || value[0] == '\0') throw std::runtime_error(std::string(name) + " is not set");
  return value;
}

}  // namespace

std::string peersBinary() { return fromEnvironment("KELVRA_PEERS_BINARY"); }

std::string ctlBinary() { return fromEnvironment("KELVRA_CTL_BINARY"); }

PeerKitProcess::PeerKitProcess(const Options& options) {
  ProcessOptions process;
  process.argv = {peersBinary(), "--home", options.home, "--secret", options.secret, "--uid",
                  std::to_string(options.uid), "--worker-mode", options.workerMode, "--quiet"};
  process_ = std::make_unique<ChildProcess>(process);
  std::string line;
  if (!process_->readLine(&line, 20000)) throw std::runtime_error("the peer kit printed nothing");
  const nlohmann::json ready = nlohmann::json::parse(line, nullptr, false);
  if (!ready.is_object()) throw std::runtime_error("unexpected first line of the peer kit: " + line);
  // A missing key gives an empty URL, and portOf() then gives port 0, without an exception.
  pushUri_ = ready.value("push", "");
  workerUrl_ = ready.value("worker", "");
  desktopUrl_ = ready.value("desktop", "");
  workerPort_ = portOf(workerUrl_);
  desktopPort_ = portOf(desktopUrl_);
}

PeerKitProcess::~PeerKitProcess() = default;

nlohmann::json PeerKitProcess::getJson(int port, const std::string& target) const {
  const HttpReply reply = httpRequest(port, "GET", target);
  // A failed request leaves the body empty, and parsing that without exceptions yields a discarded
  // value, for which is_object() is false. Callers test that before reading fields.
  return nlohmann::json::parse(reply.body, nullptr, false);
}

bool PeerKitProcess::post(const std::string& target, const std::string& body) const {
  return httpRequest(workerPort_, "POST", target, body).status == 200;
}

nlohmann::json PeerKitProcess::stats() const { return getJson(workerPort_, "/peerkit/stats"); }

std::vector<std::string> PeerKitProcess::tasks() const {
  const nlohmann::json body = getJson(workerPort_, "/peerkit/tasks");
  std::vector<std::string> out;
  if (body.is_object()) {
    for (const auto& task : body.value("tasks", nlohmann::json::array())) out.push_back(task.get<std::string>());
  }
  return out;
}

std::vector<PeerKitProcess::SeenTask> PeerKitProcess::seenTasks() const {
  const nlohmann::json body = getJson(workerPort_, "/peerkit/tasks?seen=1");
  std::vector<SeenTask> out;
  if (!body.is_object() || !body.contains("tasks") || !body.contains("seen")) return out;
  const nlohmann::json& tasks = body["tasks"];
  const nlohmann::json& seen = body["seen"];
  // The two arrays are matched by index and the shorter one sets the length: three tasks with two
  // seen entries give two results.
  for (std::size_t i = 0; i < tasks.size() && i < seen.size(); ++i) {
    SeenTask task;
    task.path = tasks[i].get<std::string>();
    // Any entry that is not an object keeps the defaults: gone, with inode and change time 0.
    if (seen[i].is_object()) {
      task.gone = false;
      // The default's type also selects the type read, so a plain 0 would narrow these 64-bit
      // values to int.
      task.inode = seen[i].value("inode", std::uint64_t{0});
      task.ctimeNs = seen[i].value("ctimeNs", 0LL);
    }
    out.push_back(std::move(task));
  }
  return out;
}

nlohmann::json PeerKitProcess::reports() const { return getJson(desktopPort_, "/peerkit/reports"); }

nlohmann::json PeerKitProcess::pushMessages() const { return getJson(workerPort_, "/peerkit/push/messages"); }

bool PeerKitProcess::setWorkerMode(const std::string& mode) const { return post("/peerkit/mode", mode); }

bool PeerKitProcess::dropPushConnections() const { return post("/peerkit/push/drop", ""); }

bool PeerKitProcess::vanishPushHost() const { return post("/peerkit/push/vanish", ""); }

bool PeerKitProcess::reset() const { return post("/peerkit/reset", ""); }

}  // namespace testsupport
