// The words of kelvra_faultfs's control channel, shared by the daemon and
// the tests' FaultFs client: the operations a rule can name, the scope of a
// rule (one path below the mount root, or a path and everything below it),
// errno names, and the commands as one line of text each.
//
// A line is words separated by single spaces; paths travel percent-encoded
// (every byte but A-Z a-z 0-9 - . _ ~ and '/'), so a name may hold any byte
// but NUL and '/': newlines, spaces, '%', '?', invalid UTF-8. A scope is the
// encoded path, followed by a literal "/**" for the path and everything below
// it ("/**" alone is the whole mount). The commands, and their answers:
//
//   fail OP SCOPE ERRNO        ok          matching calls answer ERRNO
//   failafter SCOPE N ERRNO    ok          readdir lists N entries, then fails
//   hang OP SCOPE              ok          matching calls wait in the daemon
//   pass OP SCOPE              ok          matching calls pass through
//   count OP SCOPE             ok N        calls seen so far
//   hung OP SCOPE              ok N        calls waiting now
//   waithung OP SCOPE N MS     ok N | timeout N
//   release                    ok          every rule dropped, hung calls go on
//   clear                      ok          release, and the counts back to 0
//   ping                       ok
//
// A malformed line is answered "error <why>". Plain functions without state:
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace faultfs {

// The calls a rule can name. kAny is `*`: every call.
enum class Op {
  kAny,
  kLookup,
  kGetattr,
  kSetattr,
  kChmod,
  kChown,
  kTruncate,
  kUtimens,
  kReadlink,
  kMknod,
  kMkdir,
  kUnlink,
  kRmdir,
  kSymlink,
  kRename,
  kLink,
  kOpen,
  kCreate,
  kRead,
  kWrite,
  kFlush,
  kRelease,
  kFsync,
  kOpendir,
  kReaddir,
  kReleasedir,
  kFsyncdir,
  kStatfs,
  kAccess,
  kSetxattr,
  kGetxattr,
  kListxattr,
  kRemovexattr,
};

const char* opName(Op op);
std::optional<Op> opFromName(std::string_view name);
// The wider operation a call also answers to, or kAny: an lstat looks the
// name up before it asks for the attributes, so a lookup is a getattr too;
// chmod, chown, truncate and utimens are each a setattr.
Op broaderOp(Op op);
// Whether a rule or a question about `named` covers a call of `call`.
bool opCovers(Op named, Op call);

// One path below the mount root ("/" is the root, "/a/b" below it), or with
// tree that path and everything below it, by whole names.
struct Scope {
  std::string path = "/";
  bool tree = false;

  bool contains(std::string_view candidate) const;
  bool operator==(const Scope& other) const { return path == other.path && tree == other.tree; }
};

// The canonical form of a path below the mount root: a leading '/', no empty
// name (runs of '/' fold), no trailing '/'. Empty when a name is "." or "..",
// which no call of the kernel ever carries.
std::optional<std::string> canonicalPath(std::string_view path);

std::string encodePath(std::string_view path);
// The bytes back; empty when the text is not an encoded canonical path.
std::optional<std::string> decodePath(std::string_view text);
std::string encodeScope(const Scope& scope);
std::optional<Scope> decodeScope(std::string_view text);

// "EIO" or "5" to 5; empty for anything else.
std::optional<int> errnoFromText(std::string_view text);
// The symbolic name of an errno value ("EIO"), or its number.
std::string errnoName(int error);

enum class Verb { kFail, kFailAfter, kHang, kPass, kCount, kHung, kWaitHung, kRelease, kClear, kPing };

struct Command {
  Verb verb = Verb::kPing;
  Op op = Op::kAny;         // fail, hang, pass, count, hung, waithung (failafter: kReaddir)
  Scope scope;              // as op
  int error = 0;            // fail, failafter
  std::uint64_t count = 0;  // failafter: entries listed; waithung: calls waited for
  int timeoutMs = 0;        // waithung
};

// The line, without its line end.
std::string formatCommand(const Command& command);
// Empty, with *problem set, when the line is no command.
std::optional<Command> parseCommand(std::string_view line, std::string* problem);

}  // namespace faultfs
