/*
 * Parses the command line of the peer kit in one pass, then fills gaps from the environment values
 * the caller passes in. Everything is collected in a local PeerKitOptions, and the caller's copy
 * is assigned only on success, so a usage error leaves it untouched. When an option is repeated,
 * the last one wins.
 */
#include "tools/peers/PeerKitOptions.h"

#include <cstdint>

#include "base/StringUtil.h"

namespace peers {

const char* const kPeerKitUsage =
    "usage: kelvra-peers --home DIR [--secret S] [--uid N] [--push-port N] [--worker-port N] [--desktop-port N]\n"
    "                    [--worker-mode MODE] [--log FILE] [--quiet]\n"
    "  --home    the agent's home (default: $KELVRA_BACKUP_HOME); the upload-record database lies below it\n"
    "  --secret  the client secret (default: $KELVRA_CLIENT_SECRET; the environment keeps it out of ps)\n"
    "  --uid     the user id of the record tables (default 1001)\n"
    "  ports     0 or absent: chosen by the kernel\n"
    "  MODE      accept | fail | reject | delay:<ms> | hang | huge:<bytes> | endless   (default accept)\n"
    "  --log     event lines go to FILE instead of standard output\n"
    "  --quiet   no event lines\n";

bool parsePeerKitOptions(const std::vector<std::string>& args, const std::string& envHome, const std::string& envSecret,
                         PeerKitOptions* options, std::string* error) {
  PeerKitOptions parsed;
  // These flags record that an option was given, not that it has text: an explicit empty --secret
  // still overrides the environment's.
  bool homeGiven = false;
  bool secretGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--help" || name == "-h") {
      // Parsing goes on after --help, so an unknown argument behind it is still an error.
      parsed.help = true;
      continue;
    }
    if (name == "--quiet") {
      parsed.quiet = true;
      continue;
    }
    // Each name listed here needs its own branch below, unless it is a port: a name without one
    // would end in the last branch and set desktopPort.
    const bool takesValue = name == "--home" || name == "--secret" || name == "--uid" || name == "--push-port" ||
                            name == "--worker-port" || name == "--desktop-port" || name == "--worker-mode" ||
                            name == "--log";
    if (!takesValue) {
      *error = "unknown argument: " + name;
      return false;
    }
    if (i + 1 >= args.size()) {
      *error = name + " needs a value";
      return false;
    }
    // The next argument is taken as the value whatever it looks like; the extra increment keeps
    // the loop from reading it as an option.
    const std::string& value = args[++i];
    long long number = 0;
    if (name == "--home") {
      parsed.home = value;
      homeGiven = true;
    } else if (name == "--secret") {
      parsed.secret = value;
      secretGiven = true;
    } else if (name == "--uid") {
      if (!StringUtil::parseInteger(value, INT64_MIN, INT64_MAX, &number)) {
        *error = "--uid needs an integer, not \"" + value + "\"";
        return false;
      }
      parsed.uid = number;
    } else if (name == "--worker-mode") {
      if (!parseWorkerMode(value, &parsed.mode)) {
        *error = "unknown worker mode \"" + value + "\" (accept, fail, reject, delay:<ms>, hang, huge:<bytes> or endless)";
        return false;
      }
    } else if (name == "--log") {
      if (value.empty()) {
        *error = "--log needs a file name";
        return false;
      }
      parsed.logPath = value;
    } else {
      // Just the three port options get this far. The range check makes the cast to int below
      // exact: 65535 passes, 65536 is refused.
      if (!StringUtil::parseInteger(value, 0, 65535, &number)) {
        *error = name + " needs a port from 0 to 65535, not \"" + value + "\"";
        return false;
      }
      int& port = name == "--push-port"     ? parsed.pushPort
                  : name == "--worker-port" ? parsed.workerPort
                                            : parsed.desktopPort;
      port = static_cast<int>(number);
    }
  }
  // Help returns before the check for a home, so it works with nothing configured; the environment
  // values are not filled in then.
  if (parsed.help) {
    *options = parsed;
    return true;
  }
  if (!homeGiven) parsed.home = envHome;
  if (!secretGiven) parsed.secret = envSecret;
  // Only the home is required: an absent secret is not an error here.
  if (parsed.home.empty()) {
    *error = "no home: give --home DIR or set KELVRA_BACKUP_HOME";
    return false;
  }
  *options = parsed;
  return true;
}

}  // namespace peers
