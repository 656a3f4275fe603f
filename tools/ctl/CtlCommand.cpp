/*
 * Turns a kelvra-ctl command line into a method, target and JSON body, or into a one-line usage
 * error. Options before the command are read first, then the command word selects either a fixed
 * GET target, with or without an encoded path, or one of the builders that make a POST body.
 * Results collect in a local invocation that reaches the caller's only on success, so after a
 * failure just the error text is meaningful. The port is checked last, once the command itself has
 * been accepted.
 */
#include "tools/ctl/CtlCommand.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/StringUtil.h"

namespace ctl {

const char* const kCtlUsage =
    "usage: kelvra-ctl [--port N] [--raw] COMMAND [ARGS]\n"
    "  login --worker URL --pc URL --uid N [--platform P] [--version V] [--default-path P]...\n"
    "  add PATH [--id N] [--cloud NAME]\n"
    "  delete PATH | start PATH | pause PATH | verify PATH | query PATH\n"
    "  logout | quit\n"
    "  status [--watch] [--raw]   what the agent is doing; --watch redraws it every second\n"
    "                             on a terminal until Ctrl-C\n"
    "  --port   the agent's port (default: $KELVRA_PORT)\n"
    "  --raw    print the agent's JSON envelope as received\n"
    "exit status: 0 code 0; 1 another code; 2 usage error; 3 the agent cannot be reached\n";

namespace {

// Joins text only and resolves neither "." nor "..": "../b" under "/home/u" becomes
// "/home/u/../b". An empty path stays empty, and an empty cwd leaves a relative path relative.
std::string absolute(const std::string& path, const std::string& cwd) {
  if (path.empty() || path.front() == '/' || cwd.empty()) return path;
  // A cwd of "/" already ends in a slash, so "a" becomes "/a" and not "//a".
  return cwd.back() == '/' ? cwd + path : cwd + "/" + path;
}

// The default cloud name of a folder: "/data/photos/" gives "photos".
std::string lastComponent(const std::string& path) {
  // Trailing slashes go first, or the part after the last slash would be empty. One character is
  // always kept, so "///" shrinks to "/".
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // "/" has nothing after its slash, so the root is named "/".
  return name.empty() ? std::string("/") : name;
}

// Options of one command: "--name value" pairs; a name may repeat when it is
// listed in `repeatable`.
bool readOptions(const std::vector<std::string>& args, size_t from, const std::vector<std::string>& names,
                 const std::vector<std::string>& repeatable, std::vector<std::pair<std::string, std::string>>* out,
                 std::string* error) {
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& name = args[i];
    bool known = false;
    for (const std::string& candidate : names) known = known || candidate == name;
    if (!known) {
      *error = "unexpected argument: " + name;
      return false;
    }
    // The value is whatever argument comes next, even one that starts with "--": "--cloud --id"
    // sets the cloud name to "--id".
    if (i + 1 >= args.size()) {
      *error = name + " needs a value";
      return false;
    }
    bool repeats = false;
    for (const std::string& candidate : repeatable) repeats = repeats || candidate == name;
    if (!repeats) {
      // Pairs already read are searched for the same name, so a second "--uid" is an error rather
      // than a silent override.
      for (const auto& seen : *out) {
        if (seen.first == name) {
          *error = name + " given twice";
          return false;
        }
      }
    }
    // The increment steps over the value; the loop's own increment then lands on the next name.
    out->emplace_back(name, args[++i]);
  }
  return true;
}

// The pointer leads into `options` and is valid only while that vector lives unchanged. Null means
// the option was not given, which callers use to apply defaults.
const std::string* find(const std::vector<std::pair<std::string, std::string>>& options, const std::string& name) {
  for (const auto& option : options) {
    if (option.first == name) return &option.second;
  }
  return nullptr;
}

// The three required options are checked after all pairs are read, so they may come in any order.
bool buildLogin(const std::vector<std::string>& args, size_t from, CtlInvocation* invocation, std::string* error) {
  std::vector<std::pair<std::string, std::string>> options;
  if (!readOptions(args, from, {"--worker", "--pc", "--uid", "--platform", "--version", "--default-path"},
                   {"--default-path"}, &options, error)) {
    return false;
  }
  const std::string* worker = find(options, "--worker");
  const std::string* pc = find(options, "--pc");
  const std::string* uidText = find(options, "--uid");
  if (worker == nullptr || pc == nullptr || uidText == nullptr) {
    *error = "login needs --worker URL, --pc URL and --uid N";
    return false;
  }
  long long uid = 0;
  if (!StringUtil::parseInteger(*uidText, INT64_MIN, INT64_MAX, &uid)) {
    *error = "--uid needs an integer, not \"" + *uidText + "\"";
    return false;
  }
  // Stays 1 unless --version is given.
  long long version = 1;
  if (const std::string* versionText = find(options, "--version")) {
    if (!StringUtil::parseInteger(*versionText, INT64_MIN, INT64_MAX, &version)) {
      *error = "--version needs an integer, not \"" + *versionText + "\"";
      return false;
    }
  }
  const std::string* platform = find(options, "--platform");
  nlohmann::json body = {{"workerPort", *worker},
                         {"pcHost", *pc},
                         {"platform", platform != nullptr ? *platform : std::string("linux")},
                         {"version", version},
                         {"uid", uid}};
  std::vector<std::string> defaults;
  // find() would yield just the first --default-path, so the repeated ones are gathered here in
  // command-line order.
  for (const auto& option : options) {
    if (option.first == "--default-path") defaults.push_back(option.second);
  }
  // Without any --default-path the key is left out of the body rather than sent as an empty array.
  if (!defaults.empty()) body["defaultPaths"] = defaults;
  invocation->method = "POST";
  invocation->target = "/backup/login";
  // Arguments are raw bytes and may not be valid UTF-8. With the default error handler dump()
  // would throw on them; replace puts U+FFFD in their place.
  invocation->body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return true;
}

// PATH must come directly after the command, with the options behind it. "add photos/ --id 7" run
// in "/home/u" sends backupDir "/home/u/photos/", dirId 7 and cloudDirName "photos".
bool buildAdd(const std::vector<std::string>& args, size_t from, const std::string& cwd, CtlInvocation* invocation,
              std::string* error) {
  if (from >= args.size()) {
    *error = "add needs a PATH";
    return false;
  }
  const std::string path = absolute(args[from], cwd);
  std::vector<std::pair<std::string, std::string>> options;
  if (!readOptions(args, from + 1, {"--id", "--cloud"}, {}, &options, error)) return false;
  long long id = 1;
  if (const std::string* idText = find(options, "--id")) {
    if (!StringUtil::parseInteger(*idText, INT64_MIN, INT64_MAX, &id)) {
      *error = "--id needs an integer, not \"" + *idText + "\"";
      return false;
    }
  }
  const std::string* cloud = find(options, "--cloud");
  const nlohmann::json folder = {
      {"dirId", id}, {"backupDir", path}, {"cloudDirName", cloud != nullptr ? *cloud : lastComponent(path)}};
  invocation->method = "POST";
  invocation->target = "/backup/addPath";
  invocation->body =
      nlohmann::json({{"backupDirs", {folder}}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return true;
}

}  // namespace

std::string percentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size() * 3);
  // The unsigned type matters: a byte above 0x7F held in a signed char would be negative and index
  // outside kHex. 0xC3 gives digits 12 and 3, so "%C3".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0xF]);
    }
  }
  return encoded;
}

bool parseCtlArguments(const std::vector<std::string>& args, const std::string& envPort, const std::string& cwd,
                       CtlInvocation* invocation, std::string* error) {
  // Filled step by step and copied out only at the successful returns.
  CtlInvocation parsed;
  std::string portText = envPort;
  bool portGiven = false;
  size_t i = 0;
  // Reads options up to the first argument that is not one, which is the command. Later options
  // belong to the command, so --port has to stand before it.
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--raw") {
      parsed.raw = true;
    } else if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg == "--port") {
      if (i + 1 >= args.size()) {
        *error = "--port needs a value";
        return false;
      }
      portText = args[++i];
      portGiven = true;
    } else if (arg.rfind("--", 0) == 0) {
      *error = "unknown option: " + arg;
      return false;
    } else {
      break;
    }
  }
  // Help needs neither a command nor a port. It is decided after the loop, so an unknown option
  // beside --help is still an error.
  if (parsed.help) {
    *invocation = parsed;
    return true;
  }
  if (i >= args.size()) {
    *error = "no command";
    return false;
  }

  const std::string& command = args[i];
  struct PathCommand {
    const char* name;
    const char* target;
  };
  static const PathCommand kPathCommands[] = {{"delete", "/backup/deletePath"},
                                              {"start", "/backup/start"},
                                              {"pause", "/backup/pause"},
                                              {"verify", "/backup/verify"},
                                              {"query", "/backup/queryPath"}};
  const PathCommand* pathCommand = nullptr;
  for (const PathCommand& candidate : kPathCommands) {
    if (command == candidate.name) pathCommand = &candidate;
  }
  if (pathCommand != nullptr) {
    // `i` is the command's index, so exactly one argument may follow: for "--port 80 start /a" it
    // is 2 of 4 arguments, and 2 + 2 fits.
    if (i + 2 != args.size()) {
      *error = command + " needs exactly one PATH";
      return false;
    }
    parsed.method = "GET";
    // The path is made absolute before encoding, because encoding turns its slashes into %2F.
    // "start my dir" quoted as one path in "/home/u" gives
    // "/backup/start?absPath=%2Fhome%2Fu%2Fmy%20dir".
    parsed.target = std::string(pathCommand->target) + "?absPath=" + percentEncode(absolute(args[i + 1], cwd));
  } else if (command == "logout" || command == "quit") {
    if (i + 1 != args.size()) {
      *error = command + " takes no arguments";
      return false;
    }
    parsed.method = "GET";
    parsed.target = command == "logout" ? "/backup/logout" : "/backup/quit";
  } else if (command == "status") {
    // status accepts --raw here as well as before the command; both set the same field.
    for (size_t k = i + 1; k < args.size(); ++k) {
      if (args[k] == "--watch") {
        parsed.watch = true;
      } else if (args[k] == "--raw") {
        parsed.raw = true;
      } else {
        *error = "unexpected argument: " + args[k];
        return false;
      }
    }
    parsed.status = true;
    parsed.method = "GET";
    parsed.target = "/backup/status";
  } else if (command == "login") {
    if (!buildLogin(args, i + 1, &parsed, error)) return false;
  } else if (command == "add") {
    if (!buildAdd(args, i + 1, cwd, &parsed, error)) return false;
  } else {
    *error = "unknown command: " + command;
    return false;
  }

  // portText holds the --port value if one was given, else the environment's. portGiven only
  // selects which of the two the error message names.
  long long port = 0;
  if (portText.empty()) {
    *error = "no port: give --port N or set KELVRA_PORT";
    return false;
  }
  if (!StringUtil::parseInteger(portText, 1, 65535, &port)) {
    *error =
        std::string(portGiven ? "--port" : "KELVRA_PORT") + " needs a port from 1 to 65535, not \"" + portText + "\"";
    return false;
  }
  // The range check above makes the narrowing lossless.
  parsed.port = static_cast<int>(port);
  *invocation = parsed;
  return true;
}

}  // namespace ctl
