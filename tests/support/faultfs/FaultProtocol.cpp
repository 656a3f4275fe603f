/*
 * Turns commands into single lines of text and back, and answers the two matching questions the
 * rules rest on: whether an operation covers a call and whether a scope contains a path.
 * formatCommand() and parseCommand() work from the same tables of verbs, operations and errno
 * names, so both directions agree on the words. Scopes pass through encodeScope() and
 * decodeScope(), which handle the tree mark and leave the bytes to encodePath() and decodePath().
 * The parsers return an empty optional on bad text.
 */
#include "tests/support/faultfs/FaultProtocol.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <utility>
#include <vector>

namespace faultfs {

namespace {

struct OpName {
  Op op;
  const char* name;
};

// An Op without a row here would be written as "?" by opName(), which opFromName() then refuses.
constexpr OpName kOpNames[] = {
    {Op::kAny, "*"},
    {Op::kLookup, "lookup"},
    {Op::kGetattr, "getattr"},
    {Op::kSetattr, "setattr"},
    {Op::kChmod, "chmod"},
    {Op::kChown, "chown"},
    {Op::kTruncate, "truncate"},
    {Op::kUtimens, "utimens"},
    {Op::kReadlink, "readlink"},
    {Op::kMknod, "mknod"},
    {Op::kMkdir, "mkdir"},
    {Op::kUnlink, "unlink"},
    {Op::kRmdir, "rmdir"},
    {Op::kSymlink, "symlink"},
    {Op::kRename, "rename"},
    {Op::kLink, "link"},
    {Op::kOpen, "open"},
    {Op::kCreate, "create"},
    {Op::kRead, "read"},
    {Op::kWrite, "write"},
    {Op::kFlush, "flush"},
    {Op::kRelease, "release"},
    {Op::kFsync, "fsync"},
    {Op::kOpendir, "opendir"},
    {Op::kReaddir, "readdir"},
    {Op::kReleasedir, "releasedir"},
    {Op::kFsyncdir, "fsyncdir"},
    {Op::kStatfs, "statfs"},
    {Op::kAccess, "access"},
    {Op::kSetxattr, "setxattr"},
    {Op::kGetxattr, "getxattr"},
    {Op::kListxattr, "listxattr"},
    {Op::kRemovexattr, "removexattr"},
};

struct ErrnoName {
  int error;
  const char* name;
};

// The errors a file system gives that tests are likely to want; any other
// travels as its number.
constexpr ErrnoName kErrnoNames[] = {
    {EPERM, "EPERM"},
    {ENOENT, "ENOENT"},
    {EINTR, "EINTR"},
    {EIO, "EIO"},
    {ENXIO, "ENXIO"},
    {E2BIG, "E2BIG"},
    {EBADF, "EBADF"},
    {EAGAIN, "EAGAIN"},
    {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},
    {EFAULT, "EFAULT"},
    {EBUSY, "EBUSY"},
    {EEXIST, "EEXIST"},
    {EXDEV, "EXDEV"},
    {ENODEV, "ENODEV"},
    {ENOTDIR, "ENOTDIR"},
    {EISDIR, "EISDIR"},
    {EINVAL, "EINVAL"},
    {ENFILE, "ENFILE"},
    {EMFILE, "EMFILE"},
    {ETXTBSY, "ETXTBSY"},
    {EFBIG, "EFBIG"},
    {ENOSPC, "ENOSPC"},
    {ESPIPE, "ESPIPE"},
    {EROFS, "EROFS"},
    {EMLINK, "EMLINK"},
    {ENAMETOOLONG, "ENAMETOOLONG"},
    {ENOSYS, "ENOSYS"},
    {ENOTEMPTY, "ENOTEMPTY"},
    {ELOOP, "ELOOP"},
    {ENODATA, "ENODATA"},
    {EOVERFLOW, "EOVERFLOW"},
    {EOPNOTSUPP, "EOPNOTSUPP"},
    {ECONNABORTED, "ECONNABORTED"},
    {ECONNRESET, "ECONNRESET"},
    {ENOTCONN, "ENOTCONN"},
    {ETIMEDOUT, "ETIMEDOUT"},
    {EHOSTDOWN, "EHOSTDOWN"},
    {EHOSTUNREACH, "EHOSTUNREACH"},
    {ESTALE, "ESTALE"},
    {EREMOTEIO, "EREMOTEIO"},
    {EDQUOT, "EDQUOT"},
};

// ENOTSUP is EOPNOTSUPP on Linux; the name is accepted as well.
constexpr ErrnoName kErrnoAliases[] = {{ENOTSUP, "ENOTSUP"}, {EWOULDBLOCK, "EWOULDBLOCK"}};

// The bytes that stand for themselves. encodePath() and decodePath() both ask here, so they stay
// in step; the byte is unsigned, so values from 0x80 up fall outside each range.
bool isLiteral(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
         byte == '.' || byte == '_' || byte == '~' || byte == '/';
}

int hexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return -1;
}

// Takes the whole text or nothing: 12x stops at the x and is refused, as are an empty text, a
// leading space or plus sign and a value too large for Number. A minus sign can pass for a signed
// Number alone.
template <typename Number>
bool parseNumber(std::string_view text, Number* out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size();
}

// Keeps empty words, so "ping" with a trailing space has two words and parseCommand() refuses it.
// An empty line gives one empty word, so words[0] exists. The views point into the line, which
// must outlive them.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    words.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return words;
}

struct VerbShape {
  Verb verb;
  const char* name;
  size_t words;  // with the verb
};

constexpr VerbShape kVerbs[] = {
    {Verb::kFail, "fail", 4},         {Verb::kFailAfter, "failafter", 4}, {Verb::kHang, "hang", 3},
    {Verb::kPass, "pass", 3},         {Verb::kCount, "count", 3},         {Verb::kHung, "hung", 3},
    {Verb::kWaitHung, "waithung", 5}, {Verb::kRelease, "release", 1},     {Verb::kClear, "clear", 1},
    {Verb::kPing, "ping", 1},
};

}  // namespace

const char* opName(Op op) {
  for (const OpName& entry : kOpNames) {
    if (entry.op == op) return entry.name;
  }
  return "?";
}

std::optional<Op> opFromName(std::string_view name) {
  for (const OpName& entry : kOpNames) {
    if (name == entry.name) return entry.op;
  }
  return std::nullopt;
}

Op broaderOp(Op op) {
  switch (op) {
    case Op::kLookup:
      return Op::kGetattr;
    case Op::kChmod:
    case Op::kChown:
    case Op::kTruncate:
    case Op::kUtimens:
      return Op::kSetattr;
    default:
      return Op::kAny;
  }
}

// Works one way: a getattr rule covers a lookup call, but a lookup rule does not cover a getattr
// call.
bool opCovers(Op named, Op call) {
  return named == Op::kAny || named == call || (broaderOp(call) != Op::kAny && named == broaderOp(call));
}

bool Scope::contains(std::string_view candidate) const {
  if (candidate == path) return true;
  if (!tree) return false;
  // The test below would look for a second slash after the root's own and so refuse /a; the root
  // needs its own case.
  if (path == "/") return !candidate.empty() && candidate[0] == '/';
  // The byte after the prefix must be a slash: the tree /a holds /a/b but not /ab.
  return candidate.size() > path.size() && candidate.compare(0, path.size(), path) == 0 &&
         candidate[path.size()] == '/';
}

// Rebuilds the path name by name, so a//b/ becomes /a/b and an empty text becomes the root.
std::optional<std::string> canonicalPath(std::string_view path) {
  std::string out;
  size_t start = 0;
  // After a trailing slash, start equals the size: one more turn finds an empty name, which adds
  // nothing.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view name = path.substr(start, slash - start);
    if (name == "." || name == "..") return std::nullopt;
    if (!name.empty()) {
      out += '/';
      out.append(name);
    }
    start = slash + 1;
  }
  if (out.empty()) out = "/";
  return out;
}

std::string encodePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char raw : path) {
    // Where char is signed, a byte such as 0xC3 would be negative and index outside kHex; as
    // unsigned it becomes %C3.
    const auto byte = static_cast<unsigned char>(raw);
    if (isLiteral(byte)) {
      out += raw;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// A raw byte that encodePath() would have escaped is refused. The hex digits may be of either
// case, and an escape for a literal byte, such as %41 for A, is accepted.
std::optional<std::string> decodePath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '%') {
      // Both digits must be there: a text ending in %2 is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      const char decoded = static_cast<char>(high * 16 + low);
      // An encoded '/' would be a name holding a slash; NUL ends no path here.
      if (decoded == '/' || decoded == '\0') return std::nullopt;
      out += decoded;
      i += 2;
    } else if (isLiteral(byte)) {
      out += static_cast<char>(byte);
    } else {
      return std::nullopt;
    }
  }
  // Refuses what is not already canonical, such as an empty text, a relative path, /a/ or /a//b,
  // so that the rules can compare paths as plain strings.
  const std::optional<std::string> canonical = canonicalPath(out);
  if (!canonical || *canonical != out) return std::nullopt;
  return out;
}

std::string encodeScope(const Scope& scope) {
  if (!scope.tree) return encodePath(scope.path);
  return scope.path == "/" ? "/**" : encodePath(scope.path) + "/**";
}

std::optional<Scope> decodeScope(std::string_view text) {
  Scope scope;
  constexpr std::string_view kTreeMark = "/**";
  if (text.size() >= kTreeMark.size() && text.substr(text.size() - kTreeMark.size()) == kTreeMark) {
    scope.tree = true;
    text.remove_suffix(kTreeMark.size());
    if (text.empty()) text = "/";
  }
  std::optional<std::string> path = decodePath(text);
  if (!path) return std::nullopt;
  scope.path = std::move(*path);
  return scope;
}

std::optional<int> errnoFromText(std::string_view text) {
  for (const ErrnoName& entry : kErrnoNames) {
    if (text == entry.name) return entry.error;
  }
  for (const ErrnoName& entry : kErrnoAliases) {
    if (text == entry.name) return entry.error;
  }
  int number = 0;
  // 4095: the largest errno the kernel takes back from a FUSE daemon.
  if (parseNumber(text, &number) && number > 0 && number <= 4095) return number;
  return std::nullopt;
}

// Looks in the main table alone, so on Linux ENOTSUP read from a line is written back as
// EOPNOTSUPP. A value without a row, such as 200, becomes digits that errnoFromText() reads back.
std::string errnoName(int error) {
  for (const ErrnoName& entry : kErrnoNames) {
    if (entry.error == error) return entry.name;
  }
  return std::to_string(error);
}

// The fields go out unchecked: an error outside 1 to 4095 gives a line that parseCommand()
// refuses.
std::string formatCommand(const Command& command) {
  std::string line;
  for (const VerbShape& shape : kVerbs) {
    if (shape.verb == command.verb) line = shape.name;
  }
  switch (command.verb) {
    case Verb::kFail:
      return line + ' ' + opName(command.op) + ' ' + encodeScope(command.scope) + ' ' + errnoName(command.error);
    // The operation is left out, as parseCommand() sets kReaddir for this verb.
    case Verb::kFailAfter:
      return line + ' ' + encodeScope(command.scope) + ' ' + std::to_string(command.count) + ' ' +
             errnoName(command.error);
    case Verb::kHang:
    case Verb::kPass:
    case Verb::kCount:
    case Verb::kHung:
      return line + ' ' + opName(command.op) + ' ' + encodeScope(command.scope);
    case Verb::kWaitHung:
      return line + ' ' + opName(command.op) + ' ' + encodeScope(command.scope) + ' ' + std::to_string(command.count) +
             ' ' + std::to_string(command.timeoutMs);
    case Verb::kRelease:
    case Verb::kClear:
    case Verb::kPing:
      return line;
  }
  return line;
}

std::optional<Command> parseCommand(std::string_view line, std::string* problem) {
  const std::vector<std::string_view> words = splitWords(line);
  const VerbShape* shape = nullptr;
  for (const VerbShape& candidate : kVerbs) {
    if (words[0] == candidate.name) shape = &candidate;
  }
  if (shape == nullptr) {
    *problem = "unknown command";
    return std::nullopt;
  }
  // The exact count guarantees that the indexes used below exist, up to words[4] for waithung.
  if (words.size() != shape->words) {
    *problem = std::string(shape->name) + " takes " + std::to_string(shape->words - 1) + " arguments";
    return std::nullopt;
  }
  Command command;
  command.verb = shape->verb;
  // Where the scope stands: after the operation, or first for failafter.
  size_t scopeAt = 2;
  if (command.verb == Verb::kFailAfter) {
    command.op = Op::kReaddir;
    scopeAt = 1;
  } else if (shape->words > 1) {
    const std::optional<Op> op = opFromName(words[1]);
    if (!op) {
      *problem = "unknown operation";
      return std::nullopt;
    }
    command.op = *op;
  }
  if (shape->words > 1) {
    std::optional<Scope> scope = decodeScope(words[scopeAt]);
    if (!scope) {
      *problem = "not an encoded path below the mount root";
      return std::nullopt;
    }
    command.scope = std::move(*scope);
  }
  // The errno is the fourth word for both verbs, although the words before it differ.
  if (command.verb == Verb::kFail || command.verb == Verb::kFailAfter) {
    const std::optional<int> error = errnoFromText(words[3]);
    if (!error) {
      *problem = "not an errno";
      return std::nullopt;
    }
    command.error = *error;
  }
  // count is unsigned, so -1 already fails in the parse.
  if (command.verb == Verb::kFailAfter && !parseNumber(words[2], &command.count)) {
    *problem = "not a count of entries";
    return std::nullopt;
  }
  if (command.verb == Verb::kWaitHung) {
    if (!parseNumber(words[3], &command.count)) {
      *problem = "not a count of calls";
      return std::nullopt;
    }
    // timeoutMs is signed, so -1 parses and needs its own check; 0 is accepted.
    if (!parseNumber(words[4], &command.timeoutMs) || command.timeoutMs < 0) {
      *problem = "not a time in milliseconds";
      return std::nullopt;
    }
  }
  return command;
}

}  // namespace faultfs
