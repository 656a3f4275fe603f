#include "tools/ctl/StatusView.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace ctl {

namespace {

// Missing or non-numeric values count as 0, and a fraction is cut towards zero: 2.9 gives 2.
// find() on a JSON value that is not an object yields end(), so such a value reads as 0 too.
long long number(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

// A number of seconds, or a negative value for null (never).
double seconds(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : -1;
}

// Missing and non-string values both become the empty string, which callers treat as "nothing to
// show".
std::string text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Returns a reference into `object`, so the report must outlive it. The fallback is static because
// a reference to a local object would dangle.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!object.is_object()) return kEmpty;
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : kEmpty;
}

std::string oneDecimal(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

// Drops the fraction and leading zero units: 3725.9 becomes 3725, which is 1 hour, 62 % 60 = 2
// minutes and 5 seconds, so "1h 02m 05s"; 65 gives "1m 05s". Expects a total that is not negative.
std::string duration(double total) {
  const long long all = static_cast<long long>(total);
  const long long hours = all / 3600;
  const long long minutes = all / 60 % 60;
  const long long secs = all % 60;
  char buffer[48];
  if (hours > 0) {
    std::snprintf(buffer, sizeof buffer, "%lldh %02lldm %02llds", hours, minutes, secs);
  } else if (minutes > 0) {
    std::snprintf(buffer, sizeof buffer, "%lldm %02llds", minutes, secs);
  } else {
    std::snprintf(buffer, sizeof buffer, "%llds", secs);
  }
  return buffer;
}

// "2026-12-16T20:57:43.123Z" as "20:57:43"; empty for anything else.
std::string clockTime(const nlohmann::json& folder, const char* key) {
  const std::string value = text(folder, key);
  // Index 10 is the "T" between date and time; the eight characters from 11 are hh:mm:ss, which
  // needs a length of at least 19.
  return value.size() >= 19 && value[10] == 'T' ? value.substr(11, 8) : std::string();
}

// Only 1 takes the singular: "0 failures", "1 failure", "1,234 failures".
std::string plural(long long count, const char* one, const char* many) {
  return groupDigits(count) + " " + (count == 1 ? one : many);
}

// What tells whether the folder's changes all reach the worker: its file
// system when events do not see everything there, the last
// reconciliation, what reconciliations found that no event had reported,
// the directories that could not be listed. Empty when there is nothing to
// say.
std::string coverageLine(const nlohmann::json& folder) {
  std::vector<std::string> parts;
  const std::string fileSystem = text(folder, "fileSystem");
  const auto eventsOnly = folder.is_object() ? folder.find("eventsOnly") : folder.end();
  if (!fileSystem.empty() && eventsOnly != folder.end() && eventsOnly->is_boolean() && !eventsOnly->get<bool>()) {
    parts.push_back(fileSystem + ": changes can also come from elsewhere");
  }
  const std::string reconciled = clockTime(folder, "lastReconciled");
  if (!reconciled.empty()) parts.push_back("reconciled " + reconciled);
  const long long missed = number(folder, "missedByEvents");
  if (missed > 0) parts.push_back(plural(missed, "entry", "entries") + " found that no event had reported");
  const long long unlisted = number(folder, "unlisted");
  if (unlisted > 0) parts.push_back(plural(unlisted, "directory", "directories") + " could not be listed");
  std::string line;
  for (const std::string& part : parts) line += (line.empty() ? "" : "; ") + part;
  return line;
}

}  // namespace

std::string groupDigits(long long value) {
  const bool negative = value < 0;
  std::string digits = std::to_string(negative ? -value : value);
  // Working from the right keeps the positions still to come valid: 1234567 has 7 digits, so
  // commas go in at 4 and then at 1. 123456 stops at 0 and gets no leading comma. The index is
  // signed because an unsigned one would wrap instead of dropping below zero.
  for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return negative ? "-" + digits : digits;
}

std::string formatStatus(const nlohmann::json& report) {
  const nlohmann::json& agent = member(report, "agent");
  const nlohmann::json& push = member(report, "push");
  const nlohmann::json& worker = member(report, "worker");
  std::string out;

  out += "agent    " + text(agent, "version") + ", pid " + std::to_string(number(agent, "pid")) + ", up " +
         duration(std::max(0.0, seconds(agent, "uptimeSeconds"))) + ", ";
  out += flag(agent, "loggedIn") ? "logged in (uid " + std::to_string(number(agent, "uid")) + ")\n" : "logged out\n";
  const std::string logFile = text(agent, "logFile");
  out += "log      " + (logFile.empty() ? std::string("standard error (the log file could not be opened)") : logFile) +
         "\n";

  out += "push     ";
  out += flag(push, "connected") ? "connected" : "not connected";
  const double heartbeat = seconds(push, "secondsSinceHeartbeat");
  out += heartbeat < 0 ? "; no heartbeat sent yet" : "; last heartbeat " + oneDecimal(heartbeat) + " s ago";
  out += "; " + plural(number(push, "reconnectTicks"), "reconnect tick", "reconnect ticks") + "\n";

  out += "worker   ";
  const double accepted = seconds(worker, "secondsSinceAccepted");
  out += accepted < 0 ? "no batch accepted yet" : "last batch accepted " + oneDecimal(accepted) + " s ago";
  const long long failures = number(worker, "consecutiveFailures");
  out += "; " + plural(failures, "failure", "failures") + " in a row";
  const std::string lastFailure = text(worker, "lastFailure");
  if (failures > 0 && !lastFailure.empty()) out += ", last: " + lastFailure;
  out += "\n\n";

  const auto found = report.is_object() ? report.find("folders") : report.end();
  if (found == report.end() || !found->is_array() || found->empty()) {
    out += "no folders registered\n";
    return out;
  }
  std::vector<std::vector<std::string>> rows = {{"STATE", "WALKED", "SUBMITTED", "LEFT OUT", "UNSENDABLE", "WAITING",
                                                 "WATCHED", "UNWATCHED", "LAST FULL SCAN (UTC)", "FOLDER"}};
  std::vector<std::string> errors = {""};
  std::vector<std::string> coverage = {""};
  for (const nlohmann::json& folder : *found) {
    coverage.push_back(coverageLine(folder));
    std::string scan;
    const std::string started = clockTime(folder, "scanStarted");
    const std::string ended = clockTime(folder, "scanEnded");
    if (!started.empty()) scan = ended.empty() ? "since " + started : started + " to " + ended;
    rows.push_back({text(folder, "state"), groupDigits(number(folder, "walked")),
                    groupDigits(number(folder, "submitted")), groupDigits(number(folder, "leftOut")),
                    groupDigits(number(folder, "unsendable")), groupDigits(number(folder, "waiting")),
                    groupDigits(number(folder, "watched")), groupDigits(number(folder, "unwatched")),
                    scan.empty() ? "-" : scan, text(folder, "path")});
    const std::string error = text(folder, "lastError");
    const std::string at = clockTime(folder, "lastErrorAt");
    errors.push_back(error.empty() || at.empty() ? error : "(" + at + ") " + error);
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < row.size(); ++column)
      widths[column] = std::max(widths[column], row[column].size());
  }
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const auto& row = rows[index];
    std::string line;
    for (std::size_t column = 0; column < row.size(); ++column) {
      line += row[column];
      // The folder, last, is not padded.
      if (column + 1 < row.size()) line += std::string(widths[column] - row[column].size() + 2, ' ');
    }
    out += line + "\n";
    if (!coverage[index].empty()) out += std::string(widths[0] + 2, ' ') + coverage[index] + "\n";
    if (!errors[index].empty()) out += std::string(widths[0] + 2, ' ') + "last error: " + errors[index] + "\n";
  }
  return out;
}

// Folders in any other state are skipped, so the result is empty when nothing is being scanned.
std::string formatProgress(const nlohmann::json& report, const nlohmann::json& previous, double secondsBetween) {
  std::string out;
  const auto folders = report.is_object() ? report.find("folders") : report.end();
  if (folders == report.end() || !folders->is_array()) return out;
  const auto before = previous.is_object() ? previous.find("folders") : previous.end();
  for (const nlohmann::json& folder : *folders) {
    if (text(folder, "state") != "scanning") continue;
    const std::string path = text(folder, "path");
    const long long walked = number(folder, "walked");
    out += "scanning " + path + ": " + plural(walked, "entry", "entries") + " walked";
    if (before != previous.end() && before->is_array() && secondsBetween > 0) {
      // Folders are matched by path and not by position, since the list may differ between the
      // reports. A folder absent from the earlier one gets no rate.
      for (const nlohmann::json& earlier : *before) {
        if (text(earlier, "path") != path) continue;
        const long long delta = walked - number(earlier, "walked");
        // A smaller count than before gives no meaningful rate, so none is shown. Otherwise 500
        // more entries in 2.0 s read "250/s", with fractions cut off.
        if (delta >= 0) {
          out += ", " + groupDigits(static_cast<long long>(static_cast<double>(delta) / secondsBetween)) + "/s";
        }
        break;
      }
    }
    out += ", " + groupDigits(number(folder, "waiting")) + " waiting\n";
  }
  return out;
}

}  // namespace ctl
