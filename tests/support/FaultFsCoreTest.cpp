// kelvra_faultfs without FUSE: the path and command encoding of its control
// channel, which rule wins, what is counted, how hung calls wait and go on,
// and the control server over real Unix sockets.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestDir.h"
#include "tests/support/Wait.h"
#include "tests/support/faultfs/ControlServer.h"
#include "tests/support/faultfs/FaultGate.h"
#include "tests/support/faultfs/FaultProtocol.h"
#include "tests/support/faultfs/FaultRules.h"
#include "tests/support/faultfs/MountInfo.h"

using faultfs::Action;
using faultfs::Call;
using faultfs::Command;
using faultfs::Decision;
using faultfs::Gate;
using faultfs::Op;
using faultfs::Rule;
using faultfs::RuleTable;
using faultfs::Scope;
using faultfs::Verb;

namespace {

// exact() covers the path alone; below() covers the path and what lies beneath it.
Scope exact(const std::string& path) { return Scope{path, false}; }
Scope below(const std::string& path) { return Scope{path, true}; }

// The last two arguments default to 0 for rules such as a pass or a hang, which carry no error.
Rule rule(Op op, Scope scope, Action action, int error = 0, std::uint64_t entries = 0) {
  Rule out;
  out.op = op;
  out.scope = std::move(scope);
  out.action = action;
  out.error = error;
  out.entries = entries;
  return out;
}

Decision failWith(int error) { return Decision{Action::kFail, error, 0}; }
// A default Decision lets the call through, which is also what a table without rules and a
// released call are expected to give.
const Decision kPass{};
const Decision kHang{Action::kHang, 0, 0};

// One end of a connected stream that reads answers line by line.
class LineClient {
 public:
  // Takes over fd and closes it at the end. A negative fd, as connectTo() gives on failure, is
  // left alone, and ask() then returns "<send>".
  explicit LineClient(int fd) : fd_(fd) {}
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Failures come back as words in angle brackets, so a failed comparison shows which step went
  // wrong. The line must go out in one send; a partial one counts as a failure.
  std::string ask(const std::string& line, int timeoutMs = 10000) {
    const std::string text = line + "\n";
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "<send>";
    return readLine(timeoutMs);
  }
  std::string readLine(int timeoutMs) {
    // One deadline covers the whole line, so an answer that trickles in cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pending_.find('\n') == std::string::npos) {
      timeval left{};
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      // This has to come before the socket option is set, because a receive timeout of zero means
      // waiting without limit. From here on ms is at least 1.
      if (ms <= 0) return "<timeout>";
      // For example, 1500 ms becomes 1 s and 500000 us.
      left.tv_sec = ms / 1000;
      left.tv_usec = (ms % 1000) * 1000;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &left, sizeof left);
      char buffer[512];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got == 0) return "<closed>";
      if (got < 0) {
        // A signal only repeats the round with the time that is left; EAGAIN is how the receive
        // timeout shows itself.
        if (errno == EINTR) continue;
        return errno == EAGAIN ? "<timeout>" : "<error>";
      }
      pending_.append(buffer, static_cast<size_t>(got));
    }
    const size_t newline = pending_.find('\n');
    std::string line = pending_.substr(0, newline);
    // What follows the newline is kept for the next call.
    pending_.erase(0, newline + 1);
    return line;
  }
  void close() {
    ::close(fd_);
    // Without this the destructor would close the number again, and by then it could belong to
    // another descriptor.
    fd_ = -1;
  }

 private:
  int fd_;
  std::string pending_;
};

// Returns a connected descriptor that the caller must close, or -1 when the connect fails.
int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and its last byte is left out of the copy, so the path stays
  // terminated. A longer path would be cut off.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(FaultFsProtocol, EveryByteButSlashAndNulRoundTripsThroughThePathEncoding) {
  std::string name;
  // Builds one name of 254 bytes: the values 1 to 255 without the slash.
  for (int byte = 1; byte < 256; ++byte) {
    if (byte != '/') name += static_cast<char>(byte);
  }
  for (const std::string& path : {"/" + name, "/dir/" + name + "/x", std::string("/a%25b"), std::string("/\n"),
                                  std::string("/\xff\xfe bad utf-8"), std::string("/")}) {
    const std::string encoded = faultfs::encodePath(path);
    // The encoded text may hold no space, newline or star, since the command line uses these to
    // part its fields, end the line and mark a tree.
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/%"),
              std::string::npos)
        << encoded;
    EXPECT_EQ(faultfs::decodePath(encoded), path) << encoded;
  }
  // An encoded '%' stays a '%': decoding happens once.
  EXPECT_EQ(faultfs::decodePath("/a%2525b"), std::string("/a%25b"));
}

TEST(FaultFsProtocol, MalformedPathsAreRefused) {
  // decodePath() takes only the canonical form. The checks apply to decoded names too: "%2E%2E" is
  // refused because it means "..", and "%2F" because it would put a slash inside a name.
  for (const char* text : {"", "a", "/a/", "//a", "/a//b", "/./a", "/a/..", "/a%", "/a%4", "/a%zz", "/a b", "/a*",
                           "/a?b", "/a%2Fb", "/a%00b", "/a\nb", "/%2E%2E"}) {
    EXPECT_FALSE(faultfs::decodePath(text).has_value()) << text;
  }
}

TEST(FaultFsProtocol, ScopesAreAPathOrATreeByWholeNames) {
  EXPECT_EQ(faultfs::decodeScope("/**"), below("/"));
  EXPECT_EQ(faultfs::decodeScope("/a/**"), below("/a"));
  EXPECT_EQ(faultfs::decodeScope("/a/%2A%2A"), exact("/a/**"));  // a name that is two stars
  EXPECT_EQ(faultfs::decodeScope("/a"), exact("/a"));
  EXPECT_FALSE(faultfs::decodeScope("/a/**/b").has_value());
  for (const Scope& scope : {exact("/"), below("/"), exact("/a/**"), below("/a/\n")}) {
    EXPECT_EQ(faultfs::decodeScope(faultfs::encodeScope(scope)), scope) << faultfs::encodeScope(scope);
  }

  struct Case {
    Scope scope;
    const char* path;
    bool contained;
  };
  // "/ab" starts with the letters of "/a" but is not below it, so comparing bare prefixes would be
  // wrong. The root needs care as well, because its path already ends in a slash.
  const Case cases[] = {
      {exact("/a"), "/a", true},     {exact("/a"), "/a/b", false}, {below("/a"), "/a", true},
      {below("/a"), "/a/b/c", true}, {below("/a"), "/ab", false},  {below("/a"), "/", false},
      {below("/"), "/", true},       {below("/"), "/x/y", true},   {exact("/"), "/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.scope.contains(c.path), c.contained) << c.scope.path << (c.scope.tree ? "/**" : "") << " " << c.path;
  }
}

TEST(FaultFsProtocol, PathsGivenByTestsAreMadeCanonical) {
  struct Case {
    const char* given;
    const char* canonical;
  };
  // canonicalPath() is more lenient than decodePath(): it adds a leading slash and drops surplus
  // ones. It decodes nothing, so the space in "/a b/" stays as it is.
  const Case cases[] = {{"", "/"}, {"/", "/"}, {"a/b", "/a/b"}, {"/a//b/", "/a/b"}, {"//", "/"}, {"/a b/", "/a b"}};
  for (const Case& c : cases) EXPECT_EQ(faultfs::canonicalPath(c.given), std::string(c.canonical)) << c.given;
  // Dot names are refused and not resolved: "/a/.." does not turn into "/".
  for (const char* given : {"/a/./b", "..", "/a/.."}) EXPECT_FALSE(faultfs::canonicalPath(given)) << given;
}

TEST(FaultFsProtocol, CommandsParseAndFormatBothWays) {
  struct Case {
    const char* line;
    Verb verb;
    Op op;
    Scope scope;
    int error;
    std::uint64_t count;
    int timeoutMs;
  };
  // An error can be given by name or by number, so 13 reads as EACCES. failafter names no
  // operation in its line and parses as readdir. Fields that a command does not use keep their
  // defaults: any operation, the exact root and zeros.
  const Case cases[] = {
      {"fail readdir /sub EIO", Verb::kFail, Op::kReaddir, exact("/sub"), EIO, 0, 0},
      {"fail * /** 13", Verb::kFail, Op::kAny, below("/"), EACCES, 0, 0},
      {"failafter /d%0Ax/** 3 ENOTCONN", Verb::kFailAfter, Op::kReaddir, below("/d\nx"), ENOTCONN, 3, 0},
      {"hang getattr /a%25b", Verb::kHang, Op::kGetattr, exact("/a%b"), 0, 0, 0},
      {"pass lookup /", Verb::kPass, Op::kLookup, exact("/"), 0, 0, 0},
      {"count opendir /x/**", Verb::kCount, Op::kOpendir, below("/x"), 0, 0, 0},
      {"hung * /**", Verb::kHung, Op::kAny, below("/"), 0, 0, 0},
      {"waithung getattr /s/** 20 5000", Verb::kWaitHung, Op::kGetattr, below("/s"), 0, 20, 5000},
      {"release", Verb::kRelease, Op::kAny, exact("/"), 0, 0, 0},
      {"clear", Verb::kClear, Op::kAny, exact("/"), 0, 0, 0},
      {"ping", Verb::kPing, Op::kAny, exact("/"), 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::string problem;
    const std::optional<Command> parsed = faultfs::parseCommand(c.line, &problem);
    ASSERT_TRUE(parsed.has_value()) << c.line << ": " << problem;
    EXPECT_EQ(parsed->verb, c.verb) << c.line;
    EXPECT_EQ(parsed->op, c.op) << c.line;
    EXPECT_EQ(parsed->scope, c.scope) << c.line;
    EXPECT_EQ(parsed->error, c.error) << c.line;
    EXPECT_EQ(parsed->count, c.count) << c.line;
    EXPECT_EQ(parsed->timeoutMs, c.timeoutMs) << c.line;
    // The formatted text is not compared with c.line, since an error given as 13 may be written
    // another way. It is enough that parsing and formatting once more gives the same text.
    const std::optional<Command> again = faultfs::parseCommand(faultfs::formatCommand(*parsed), &problem);
    ASSERT_TRUE(again.has_value()) << faultfs::formatCommand(*parsed) << ": " << problem;
    EXPECT_EQ(faultfs::formatCommand(*again), faultfs::formatCommand(*parsed));
  }
}

TEST(FaultFsProtocol, MalformedCommandsAreRefused) {
  // Exactly one space parts the fields, so a doubled or trailing one is refused, and an unencoded
  // space in a path makes a field too many. The errors 0, 4096 and -5 are out of range, and upper
  // case "PING" is no command.
  for (const char* line :
       {"", "nonsense", "fail readdir /sub", "fail readdir /sub EIO extra", "fail lstat /a EIO", "fail readdir sub EIO",
        "fail readdir /sub EWHAT", "fail readdir /sub 0", "fail readdir /sub 4096", "fail readdir /sub -5",
        "fail  readdir /sub EIO", "fail readdir /sub EIO ", "failafter /d x EIO", "failafter /d -1 EIO",
        "waithung * / 1 -1", "waithung * / x 10", "hang getattr /a b", "release now", "PING"}) {
    std::string problem;
    EXPECT_FALSE(faultfs::parseCommand(line, &problem).has_value()) << line;
    EXPECT_FALSE(problem.empty()) << line;
  }
}

TEST(FaultFsRules, TheClosestRuleDecides) {
  RuleTable table;
  // The rules are nested: everything fails with EIO, the tree "/ok" passes again, and single
  // places inside "/ok" have rules of their own. The closest path has to win, whatever the order
  // in which the rules were set.
  table.set(rule(Op::kAny, below("/"), Action::kFail, EIO));
  table.set(rule(Op::kAny, below("/ok"), Action::kPass));
  table.set(rule(Op::kReaddir, exact("/ok/broken"), Action::kFail, EACCES));
  table.set(rule(Op::kAny, below("/ok/broken"), Action::kHang));
  table.set(rule(Op::kGetattr, exact("/ok/stat"), Action::kFail, ENOENT));
  table.set(rule(Op::kLookup, exact("/ok/stat"), Action::kFail, ESTALE));
  table.set(rule(Op::kSetattr, below("/ok/attrs"), Action::kFail, EPERM));
  table.set(rule(Op::kRename, exact("/ok/target"), Action::kFail, EXDEV));

  struct Case {
    Call call;
    Decision expected;
  };
  // The setattr rule stands for truncate and chmod but leaves getattr alone. In the last rename
  // both paths have a failing rule, EIO on the old and EXDEV on the new one, and the old path's
  // error is the one expected.
  const Case cases[] = {
      {{Op::kOpen, "/elsewhere", {}}, failWith(EIO)},
      {{Op::kOpen, "/", {}}, failWith(EIO)},
      {{Op::kOpen, "/ok", {}}, kPass},
      {{Op::kOpen, "/ok/deep/down", {}}, kPass},
      // On the same path an exact rule beats the tree rule.
      {{Op::kReaddir, "/ok/broken", {}}, failWith(EACCES)},
      {{Op::kOpendir, "/ok/broken", {}}, kHang},
      {{Op::kReaddir, "/ok/broken/sub", {}}, kHang},
      // A lookup is a getattr too, but a rule naming lookup itself wins.
      {{Op::kGetattr, "/ok/stat", {}}, failWith(ENOENT)},
      {{Op::kLookup, "/ok/stat", {}}, failWith(ESTALE)},
      {{Op::kReadlink, "/ok/stat", {}}, kPass},
      {{Op::kTruncate, "/ok/attrs/f", {}}, failWith(EPERM)},
      {{Op::kChmod, "/ok/attrs", {}}, failWith(EPERM)},
      {{Op::kGetattr, "/ok/attrs/f", {}}, kPass},
      // A rename fails where either its old or its new path does.
      {{Op::kRename, "/ok/source", "/ok/target"}, failWith(EXDEV)},
      {{Op::kRename, "/ok/target", "/ok/other"}, failWith(EXDEV)},
      {{Op::kRename, "/ok/source", "/ok/other"}, kPass},
      {{Op::kRename, "/ok/a", "/elsewhere"}, failWith(EIO)},
      {{Op::kRename, "/elsewhere", "/ok/target"}, failWith(EIO)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.decide(c.call), c.expected)
        << faultfs::opName(c.call.op) << " " << c.call.path << " " << c.call.otherPath;
  }

  // A rule set again on the same operation and scope replaces the old one.
  table.set(rule(Op::kAny, below("/ok/broken"), Action::kFail, ETIMEDOUT));
  // Had the hang been kept beside the new rule, this opendir could still be told to hang.
  EXPECT_EQ(table.decide(Call{Op::kOpendir, "/ok/broken", {}}), failWith(ETIMEDOUT));
  table.clearRules();
  EXPECT_EQ(table.decide(Call{Op::kOpen, "/elsewhere", {}}), kPass);
}

TEST(FaultFsRules, CallsAreCountedByOperationAndPath) {
  RuleTable table;
  // Seven calls in all, four of them on "/a" itself: one lookup, two getattr and one readdir.
  for (const Call& call : {Call{Op::kLookup, "/a", {}}, Call{Op::kGetattr, "/a", {}}, Call{Op::kGetattr, "/a", {}},
                           Call{Op::kReaddir, "/a", {}}, Call{Op::kGetattr, "/a/b", {}},
                           Call{Op::kRename, "/x", "/a/y"}, Call{Op::kTruncate, "/t", {}}}) {
    table.count(call);
  }
  EXPECT_EQ(table.calls(Op::kGetattr, exact("/a")), 3u);  // the lookup too
  EXPECT_EQ(table.calls(Op::kLookup, exact("/a")), 1u);
  EXPECT_EQ(table.calls(Op::kAny, exact("/a")), 4u);
  // The three from "/a" and the getattr of "/a/b".
  EXPECT_EQ(table.calls(Op::kGetattr, below("/a")), 4u);
  EXPECT_EQ(table.calls(Op::kAny, below("/a")), 6u);  // the rename into /a counts there once
  EXPECT_EQ(table.calls(Op::kRename, exact("/x")), 1u);
  // The truncate is counted under setattr as well, just as a setattr rule covers it.
  EXPECT_EQ(table.calls(Op::kSetattr, exact("/t")), 1u);
  // The rename matches with both of its paths here and still counts once, which makes 7 and not 8.
  EXPECT_EQ(table.calls(Op::kAny, below("/")), 7u);
  EXPECT_EQ(table.calls(Op::kOpen, below("/")), 0u);
  table.resetCounts();
  EXPECT_EQ(table.calls(Op::kAny, below("/")), 0u);
}

// A hung call waits in the gate, and goes on as the rule that replaces the
// hang says; release lets every hung call pass.
TEST(FaultFsGate, AHungCallGoesOnAsTheNextRuleSays) {
  // The gate asks this function whether a calling thread is being killed; here the answer is
  // always no.
  Gate gate([](pid_t) { return false; });
  gate.setRule(rule(Op::kGetattr, below("/slow"), Action::kHang));
  // enter() decides and counts without blocking. A hungId other than 0 means that the call has to
  // wait in await(), which is why the waits below run on threads of their own.
  const Gate::Entry first = gate.enter(Call{Op::kGetattr, "/slow/a", {}}, 1);
  const Gate::Entry second = gate.enter(Call{Op::kLookup, "/slow/b", {}}, 2);
  // Checked before the futures exist: the destructor of a future from std::async blocks until its
  // call is done, so leaving the test later could hang it.
  ASSERT_NE(first.hungId, 0u);
  ASSERT_NE(second.hungId, 0u);
  EXPECT_EQ(gate.enter(Call{Op::kGetattr, "/fast", {}}, 3).hungId, 0u);
  auto firstDone = std::async(std::launch::async, [&] { return gate.await(first.hungId); });
  auto secondDone = std::async(std::launch::async, [&] { return gate.await(second.hungId); });

  std::uint64_t seen = 0;
  // Both calls match although the second is a lookup, because a getattr rule or count includes
  // lookups.
  EXPECT_TRUE(gate.waitHung(Op::kGetattr, below("/slow"), 2, std::chrono::milliseconds(10000), &seen));
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(gate.hung(Op::kLookup, below("/")), 1u);
  // Only two calls hang, so waiting for a third runs out of time; seen still reports the 2.
  EXPECT_FALSE(gate.waitHung(Op::kAny, below("/"), 3, std::chrono::milliseconds(50), &seen));
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(firstDone.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  // An exact rule for one of them: only that one goes on, and fails.
  gate.setRule(rule(Op::kAny, exact("/slow/a"), Action::kFail, ENOENT));
  // The new rule names the exact path and so beats the hang on the tree. "/slow/b" still matches
  // only the hang.
  EXPECT_EQ(firstDone.get(), failWith(ENOENT));
  EXPECT_EQ(secondDone.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(gate.hung(Op::kAny, below("/")), 1u);
  gate.release();
  EXPECT_EQ(secondDone.get(), kPass);
  EXPECT_EQ(gate.hung(Op::kAny, below("/")), 0u);
  // Two calls below "/slow" and the one on "/fast". Releasing the hung calls leaves the counts
  // alone; clear() sets them back.
  EXPECT_EQ(gate.calls(Op::kGetattr, below("/")), 3u);
  gate.clear();
  EXPECT_EQ(gate.calls(Op::kAny, below("/")), 0u);
}

// The kernel interrupts a hung call when its caller has a signal. Only a
// caller being killed gets its call back (EINTR); any other keeps waiting.
TEST(FaultFsGate, OnlyACallerBeingKilledGetsItsHungCallBack) {
  // Stands in for the state of a real thread. It is atomic because the gate may read it from
  // another thread than the one that sets it.
  std::atomic<pid_t> dyingThread{-1};
  Gate gate([&](pid_t thread) { return thread == dyingThread.load(); });
  gate.setRule(rule(Op::kAny, below("/"), Action::kHang));
  const Gate::Entry signalled = gate.enter(Call{Op::kOpen, "/f", {}}, 100);
  const Gate::Entry killed = gate.enter(Call{Op::kOpen, "/g", {}}, 200);
  auto signalledDone = std::async(std::launch::async, [&] { return gate.await(signalled.hungId); });
  auto killedDone = std::async(std::launch::async, [&] { return gate.await(killed.hungId); });

  // Thread 100 is signalled while no thread counts as dying, so its call has to keep waiting.
  // Thread 200 is marked first and signalled afterwards, and gets EINTR.
  gate.callerSignalled(signalled.hungId);
  dyingThread = 200;
  gate.callerSignalled(killed.hungId);
  EXPECT_EQ(killedDone.get(), failWith(EINTR));
  EXPECT_EQ(signalledDone.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // stop() lets the rest go on, and nothing hangs from then on.
  gate.stop();
  EXPECT_EQ(signalledDone.get(), kPass);
  // The hang rule is still set, yet a stopped gate gives no hungId, so no new call can get stuck.
  EXPECT_EQ(gate.enter(Call{Op::kOpen, "/h", {}}, 300).hungId, 0u);
  std::uint64_t seen = 0;
  // Waiting for 0 hung calls is met at once, even on a stopped gate.
  EXPECT_TRUE(gate.waitHung(Op::kAny, below("/"), 0, std::chrono::milliseconds(10), &seen));
}

TEST(FaultFsGate, AKillIsSeenInTheThreadsStatus) {
  // The masks are hexadecimal and signal n is bit n - 1, so SIGKILL (9) is 0x100. It may be
  // pending for the thread (SigPnd) or for the whole process (ShdPnd), and either counts. The
  // third text holds only other signals: 0x4002 is 15 and 2, 0x200 is 10.
  const std::string pending = "Name:\tx\nSigQ:\t0/1\nSigPnd:\t0000000000000100\nShdPnd:\t0000000000000000\n";
  const std::string shared = "SigPnd:\t0000000000000000\nShdPnd:\t0000000000000100\n";
  const std::string other = "SigPnd:\t0000000000004002\nShdPnd:\t0000000000000200\n";
  EXPECT_TRUE(faultfs::statusShowsKill(pending));
  EXPECT_TRUE(faultfs::statusShowsKill(shared));
  EXPECT_FALSE(faultfs::statusShowsKill(other));
  EXPECT_FALSE(faultfs::statusShowsKill(""));
  // Reads the real status of the running thread, which has no kill pending.
  EXPECT_FALSE(faultfs::threadIsDying(::gettid()));
}

TEST(FaultFsMountInfo, EscapedMountPointsAndOptionalFieldsAreRead) {
  // The lines have one, two and no optional fields before the lone "-", so the file system type
  // cannot be found by counting fields from the left. In mount points \040 is a space and \012 a
  // newline, written in octal.
  const std::string text =
      "22 1 0:21 / /proc rw,nosuid shared:5 - proc proc rw\n"
      "91 29 0:52 / /var/tmp/a\\040b\\012c rw,nosuid,nodev shared:50 master:3 - fuse.kelvra-faultfs kelvra-faultfs "
      "rw,user_id=0\n"
      "92 91 0:53 / /var/tmp/a\\040b\\012c rw - tmpfs over rw\n"
      "broken line\n";
  const std::vector<faultfs::MountEntry> mounts = faultfs::parseMountInfo(text);
  // The broken line is skipped and does not spoil the others.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[1].id, 91);
  EXPECT_EQ(mounts[1].mountPoint, "/var/tmp/a b\nc");
  EXPECT_EQ(mounts[1].fsType, faultfs::kFsType);
  EXPECT_EQ(mounts[1].source, faultfs::kFsSource);
  // Mounted over: the one on top is the later one.
  EXPECT_EQ(faultfs::topMountAt(mounts, "/var/tmp/a b\nc")->id, 92);
  // A directory above a mount point is not itself one.
  EXPECT_FALSE(faultfs::topMountAt(mounts, "/var/tmp").has_value());
}

// The control channel over a socket pair, as the tests' FaultFs uses it:
// every command answered in order, and the owner's close is heard.
TEST(FaultFsControl, TheOwnersStreamIsServedAndItsCloseHeard) {
  Gate gate([](pid_t) { return false; });
  faultfs::ControlServer server(gate);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<int> goneCalls{0};
  // The server takes over pair[1] and the client pair[0], so each end is closed by its holder. The
  // callback counts its calls, to show that the close is reported exactly once.
  server.serveOwner(mf::UniqueFd(pair[1]), [&] { ++goneCalls; });
  LineClient client(pair[0]);

  EXPECT_EQ(client.ask("ping"), "ok");
  // The newline in the path travels as %0A, because a raw one would end the command. The gate
  // itself works with the decoded path, as the call below shows.
  EXPECT_EQ(client.ask("hang getattr /a%0Ab/**"), "ok");
  const Gate::Entry entry = gate.enter(Call{Op::kGetattr, "/a\nb/c", {}}, 1);
  ASSERT_NE(entry.hungId, 0u);
  auto done = std::async(std::launch::async, [&] { return gate.await(entry.hungId); });
  EXPECT_EQ(client.ask("waithung getattr /a%0Ab/** 1 10000"), "ok 1");
  // A wait that runs out is answered with the number hanging now. It is not an error, and the next
  // command is served as usual.
  EXPECT_EQ(client.ask("waithung getattr /a%0Ab/** 2 20"), "timeout 1");
  // A call is counted when it enters, so the one still hanging is already included.
  EXPECT_EQ(client.ask("count * /**"), "ok 1");
  EXPECT_EQ(client.ask("fail getattr /a%0Ab/c EIO"), "ok");
  EXPECT_EQ(done.get(), failWith(EIO));
  EXPECT_EQ(client.ask("hung * /**"), "ok 0");
  // A command that is refused leaves the stream open: the next one is answered, and the owner does
  // not count as gone.
  EXPECT_EQ(client.ask("fail nothing /a EIO"), "error unknown operation");
  EXPECT_EQ(client.ask("clear"), "ok");
  EXPECT_EQ(client.ask("count * /**"), "ok 0");
  EXPECT_EQ(goneCalls.load(), 0);
  client.close();
  // The server hears the close on its own time, so the test has to wait for the callback.
  EXPECT_TRUE(testsupport::waitUntil([&] { return goneCalls.load() == 1; }, 10000));
  server.stop();
}

// On the listening socket each connection has its thread: a waithung on one
// holds no other, and stop() ends a waithung that is still waiting.
TEST(FaultFsControl, AWaitOnOneConnectionHoldsNoOther) {
  testsupport::TestDir dir("kelvra-faultfs-control");
  Gate gate([](pid_t) { return false; });
  faultfs::ControlServer server(gate);
  std::string problem;
  const std::string socketPath = dir / "control";
  ASSERT_TRUE(server.listen(socketPath, &problem)) << problem;
  LineClient waiting(connectTo(socketPath));
  LineClient other(connectTo(socketPath));

  // The client waits 70 s for a wait of 60 s, so the answer must come from the server and not from
  // the client's own timeout.
  auto waited = std::async(std::launch::async, [&] { return waiting.ask("waithung * /** 1 60000", 70000); });
  EXPECT_EQ(other.ask("ping"), "ok");
  EXPECT_EQ(other.ask("hung * /**"), "ok 0");
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Ends the wait long before its 60 s are over; the answer is "timeout 0" because nothing hung.
  gate.stop();
  EXPECT_EQ(waited.get(), "timeout 0");
  server.stop();
  EXPECT_NE(::access(socketPath.c_str(), F_OK), 0);  // the socket file goes with the server
}

// Another user's process on the machine cannot steer the daemon through
// its socket: the connection is closed unanswered.
TEST(FaultFsControl, AnotherUsersConnectionIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  testsupport::TestDir dir("kelvra-faultfs-peer");
  // The other user must be able to pass through the directory to the socket; otherwise the connect
  // would fail and prove nothing about the server.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  Gate gate([](pid_t) { return false; });
  faultfs::ControlServer server(gate);
  std::string problem;
  const std::string socketPath = dir / "control";
  ASSERT_TRUE(server.listen(socketPath, &problem)) << problem;
  // Connecting needs write permission on the socket file. With that granted, the refusal can only
  // come from the server's own check of its peer.
  ASSERT_EQ(::chmod(socketPath.c_str(), 0777), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child uses only plain system calls and _exit, because after a fork the locks of the
  // server's threads may be held for good, and the test's destructors belong to the parent. The
  // group is changed before the user, since without root it could no longer be changed.
  if (child == 0) {
    // Exit 0: refused as it should be; anything else: answered or broken.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = connectTo(socketPath);
    if (fd < 0) ::_exit(11);
    const char line[] = "release\n";
    // The server may have closed the connection already, so a failed send counts as refused, as
    // does an end of stream or an error from recv below. Only an answer gives 12.
    if (::send(fd, line, sizeof line - 1, MSG_NOSIGNAL) < 0) ::_exit(0);
    char answer[64];
    const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
    ::_exit(got <= 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  server.stop();
}
