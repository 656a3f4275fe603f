// How kelvra-ctl shows the agent's status report (the "data" of
// GET /backup/status) to a person: a table, and in watch mode a progress
// line per folder being scanned. Pure functions; no I/O.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ctl {

// The report as a readable table: the agent, the push channel, the upload
// worker, then a row per folder (and its last error, if any).
std::string formatStatus(const nlohmann::json& report);

// One line per folder being scanned: entries walked, the rate since the
// previous report (taken `seconds` earlier; none when previous is null or
// seconds is not positive), and entries waiting for a retry.
std::string formatProgress(const nlohmann::json& report, const nlohmann::json& previous, double seconds);

// 1234567 as "1,234,567".
std::string groupDigits(long long value);

}  // namespace ctl
