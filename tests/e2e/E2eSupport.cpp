/*
 * Runs a real agent against a peer kit in one temporary home and supplies the checks that compare
 * a folder on disk with what the worker took. The peer kit starts before the agent, because the
 * agent is given the push address that the kit reports. Commands go to the agent over HTTP, while
 * results are read from the kit's task list and from the record database under the shared home.
 * The free functions serve longer runs: they append to files, capture a folder's final state and
 * list the entries whose latest version was not sent.
 */
#include "tests/e2e/E2eSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "backup/SqliteHandles.h"
#include "backup/UploadRecords.h"
#include "fs/FileSystem.h"

namespace e2e {

// Only the agent gets `agentSecret`; the peers keep the shared test secret, so any other non-empty
// value makes the two sides disagree.
Road::Road(const std::string& workerMode, const std::string& agentSecret)
    : agentSecret_(agentSecret.empty() ? testsupport::kSecret : agentSecret) {
  testsupport::PeerKitProcess::Options options;
  options.home = home_.path();
  options.secret = testsupport::kSecret;
  options.workerMode = workerMode;
  peers_ = std::make_unique<testsupport::PeerKitProcess>(options);
  startAgent();
}

Road::~Road() {
  agent_.reset();
  peers_.reset();
}

void Road::startAgent(const std::map<std::string, std::string>& env, const std::vector<std::string>& launcher) {
  // Ends the old agent first: assigning the new one directly would construct it while the old one
  // still ran on the same home.
  agent_.reset();
  testsupport::AgentProcess::Options options;
  options.env = env;
  options.launcher = launcher;
  options.ownPushHost = false;
  options.pushUri = peers_->pushUri();
  options.home = home_.path();
  options.clientSecret = agentSecret_;
  agent_ = std::make_unique<testsupport::AgentProcess>(options);
}

void Road::stopAgent() { agent_.reset(); }

nlohmann::json Road::login(std::int64_t uid) {
  const nlohmann::json body = {{"workerPort", peers_->workerUrl()},
                               {"pcHost", peers_->desktopUrl()},
                               {"platform", "linux"},
                               {"version", 1},
                               {"uid", uid}};
  // With exceptions off, a reply that is not JSON becomes a discarded value instead of throwing
  // here.
  return nlohmann::json::parse(agent_->post("/backup/login", body.dump()).body, nullptr, false);
}

nlohmann::json Road::add(const std::string& folder, std::int64_t id) {
  const nlohmann::json body = {{"backupDirs", {{{"dirId", id}, {"backupDir", folder}, {"cloudDirName", "cloud"}}}}};
  return nlohmann::json::parse(agent_->post("/backup/addPath", body.dump()).body, nullptr, false);
}

nlohmann::json Road::command(const std::string& name, const std::string& folder) {
  return nlohmann::json::parse(agent_->get("/backup/" + name + "?absPath=" + folder).body, nullptr, false);
}

std::set<std::string> Road::accepted() const {
  const std::vector<std::string> tasks = peers_->tasks();
  // The set merges repeated submissions of a path; a test that counts them needs the kit's task
  // list.
  return std::set<std::string>(tasks.begin(), tasks.end());
}

std::set<std::string> Road::entriesOf(const std::string& folder) {
  std::set<std::string> entries;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return entries;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string child = folder + "/" + entry->d_name;
    struct stat st {};
    // lstat keeps a link as an entry of its own and never walks through it; an entry that vanished
    // since readdir is skipped.
    if (lstat(child.c_str(), &st) != 0) continue;
    // Skipping before the recursion leaves out everything below a temporary directory too.
    if (mf::filesystem::isTempEntry(child, S_ISDIR(st.st_mode))) continue;
    entries.insert(child);
    if (S_ISDIR(st.st_mode)) {
      const std::set<std::string> below = entriesOf(child);
      entries.insert(below.begin(), below.end());
    }
  }
  closedir(dir);
  return entries;
}

std::vector<long long> Road::recordedTimes(const std::string& folder, const std::string& path, std::int64_t uid) const {
  std::vector<long long> times;
  const std::string file = home_.path() + "/Library/Application Support/kelvra/kelvra-backup-disk-upload.db";
  sqlite3* db = records::openDatabase(file);
  const std::string sql = "SELECT file_update_time FROM " + records::quoteIdentifier(records::tableName(uid, folder)) +
                          " WHERE path = ?1 ORDER BY id;";
  SqliteStatement statement = prepareStatement(db, sql.c_str());
  // If the statement cannot be prepared, for instance because the table does not exist yet, the
  // result stays empty, so callers can poll.
  if (statement) {
    sqlite3_bind_text(statement.get(), 1, path.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement.get()) == SQLITE_ROW) times.push_back(sqlite3_column_int64(statement.get(), 0));
  }
  // Finalized before the close, since sqlite3_close refuses a connection that still has
  // statements.
  statement.reset();
  sqlite3_close(db);
  return times;
}

bool Road::waitQuiet(int quietMs, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  long long last = -1;
  auto lastChange = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    const nlohmann::json stats = peers_->stats();
    const long long requests = stats.is_object() ? stats.value("requests", 0LL) : -1;
    // Any change in the count restarts the quiet period. With quietMs 12000 and timeoutMs 40000, a
    // last request at 5 s gives true at about 17 s, while one every 10 s gives false at 40 s.
    if (requests != last) {
      last = requests;
      lastChange = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastChange >= std::chrono::milliseconds(quietMs)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int secondsFromEnv(const char* name, int fallback) {
  const char* configured = std::getenv(name);
  // atoi gives 0 for text without a leading number, which selects the fallback, as "-5" does;
  // "90s" counts as 90.
  const int seconds = configured != nullptr ? std::atoi(configured) : 0;
  return seconds > 0 ? seconds : fallback;
}

void appendTo(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
  close(fd);
}

void entriesBelow(const std::string& folder, std::vector<FinalEntry>* out) {
  for (const std::string& path : Road::entriesOf(folder)) {
    FinalEntry entry;
    entry.path = path;
    // An entry removed since the listing is left out.
    if (lstat(path.c_str(), &entry.st) == 0) out->push_back(entry);
  }
}

std::vector<std::string> notCurrent(const std::vector<FinalEntry>& entries,
                                    const std::vector<testsupport::PeerKitProcess::SeenTask>& seen) {
  std::map<std::string, const testsupport::PeerKitProcess::SeenTask*> last;
  // Later tasks overwrite earlier ones, so each path keeps its last one in the order of `seen`.
  for (const auto& task : seen) last[task.path] = &task;
  std::vector<std::string> out;
  for (const FinalEntry& entry : entries) {
    const auto found = last.find(entry.path);
    if (found == last.end()) {
      out.push_back("never sent: " + entry.path);
      continue;
    }
    const auto& task = *found->second;
    // Seconds are widened before multiplying; 5 s and 7 ns become 5000000007.
    const long long ctime = static_cast<long long>(entry.st.st_ctim.tv_sec) * 1000000000LL + entry.st.st_ctim.tv_nsec;
    // The inode exposes a file replaced by a rename, the change time one altered in place.
    if (task.gone || task.inode != entry.st.st_ino || (!S_ISDIR(entry.st.st_mode) && task.ctimeNs != ctime)) {
      out.push_back("changed since the worker took it: " + entry.path);
    }
  }
  return out;
}

}  // namespace e2e
