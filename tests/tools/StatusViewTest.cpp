// How kelvra-ctl shows a status report: the table, and the progress lines
// of watch mode.
#include "tools/ctl/StatusView.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Each call parses a fresh copy, so a test can overwrite fields without touching another's data.
// The three folders differ on purpose: one is mid-scan and lacks the file system keys, one is idle
// with an error and an unlisted directory, and one is on nfs with eventsOnly false.
nlohmann::json report() {
  return nlohmann::json::parse(R"({
    "agent": {"version": "1.0.0", "pid": 4242, "uptimeSeconds": 3723.4, "loggedIn": true, "uid": 77,
              "appVersion": 3, "logFile": "/home/u/backup.provider.log"},
    "push": {"connected": true, "secondsSinceHeartbeat": 3.2, "reconnectTicks": 1},
    "worker": {"secondsSinceAccepted": null, "consecutiveFailures": 2, "lastFailure": "HTTP status 500"},
    "folders": [
      {"path": "/home/u/Pictures", "dirId": 9, "state": "scanning", "walked": 123456, "submitted": 120000,
       "leftOut": 0, "unsendable": 0, "waiting": 800, "watched": 5000, "unwatched": 0,
       "scanStarted": "2026-12-16T20:57:43.123Z", "scanEnded": null, "lastError": null, "lastErrorAt": null},
      {"path": "/home/u/docs", "dirId": 10, "state": "idle", "walked": 10, "submitted": 9, "leftOut": 1,
       "unsendable": 1234, "waiting": 0, "watched": 1, "unwatched": 2,
       "scanStarted": "2026-12-16T20:50:01.000Z", "scanEnded": "2026-12-16T20:50:02.500Z",
       "lastError": "cannot open directory: /home/u/docs/x", "lastErrorAt": "2026-12-16T20:50:02.100Z",
       "fileSystem": "ext2/ext3/ext4", "eventsOnly": true, "lastReconciled": null, "missedByEvents": 0,
       "unlisted": 1},
      {"path": "/mnt/share", "dirId": 11, "state": "idle", "walked": 5, "submitted": 5, "leftOut": 0,
       "unsendable": 0, "waiting": 0, "watched": 1, "unwatched": 0,
       "scanStarted": "2026-12-16T20:40:00.000Z", "scanEnded": "2026-12-16T20:40:01.000Z",
       "lastError": null, "lastErrorAt": null, "fileSystem": "nfs", "eventsOnly": false,
       "lastReconciled": "2026-12-16T20:45:00.000Z", "missedByEvents": 3, "unlisted": 0}
    ]})");
}

}  // namespace

// The text is compared whole, so column widths, spacing and line order are all pinned. A column is
// as wide as its widest cell or heading plus two spaces, and FOLDER comes last so that long paths
// push nothing out of line. Fractions of a second are dropped, not rounded: 3723.4 s reads 1h 02m
// 03s, and a scan ended at 20:50:02.500 shows 20:50:02.
TEST(StatusView, TheTableShowsTheAgentThePeersAndARowPerFolder) {
  const std::string expected =
      "agent    1.0.0, pid 4242, up 1h 02m 03s, logged in (uid 77)\n"
      "log      /home/u/backup.provider.log\n"
      "push     connected; last heartbeat 3.2 s ago; 1 reconnect tick\n"
      "worker   no batch accepted yet; 2 failures in a row, last: HTTP status 500\n"
      "\n"
      "STATE     WALKED   SUBMITTED  LEFT OUT  UNSENDABLE  WAITING  WATCHED  UNWATCHED  LAST FULL SCAN (UTC)  FOLDER\n"
      "scanning  123,456  120,000    0         0           800      5,000    0          since 20:57:43        "
      "/home/u/Pictures\n"
      "idle      10       9          1         1,234       0        1        2          20:50:01 to 20:50:02  "
      "/home/u/docs\n"
      "          1 directory could not be listed\n"
      "          last error: (20:50:02) cannot open directory: /home/u/docs/x\n"
      "idle      5        5          0         0           0        1        0          20:40:00 to 20:40:01  "
      "/mnt/share\n"
      "          nfs: changes can also come from elsewhere; reconciled 20:45:00; 3 entries found that no event had "
      "reported\n";
  // Detail lines appear only where there is something to tell: Pictures has none, docs has its
  // unlisted directory and last error, and the share has the nfs line. The docs folder names a
  // file system too, but with eventsOnly true it gets no such line.
  EXPECT_EQ(ctl::formatStatus(report()), expected);

  // The opposite branches: the uid is still in the report but not shown once loggedIn is false,
  // null values turn into wording of their own, and an empty folder list replaces the table
  // heading as well.
  nlohmann::json loggedOut = report();
  loggedOut["agent"]["loggedIn"] = false;
  loggedOut["push"] = {{"connected", false}, {"secondsSinceHeartbeat", nullptr}, {"reconnectTicks", 0}};
  loggedOut["worker"] = {{"secondsSinceAccepted", 0.5}, {"consecutiveFailures", 0}, {"lastFailure", nullptr}};
  loggedOut["folders"] = nlohmann::json::array();
  loggedOut["agent"]["logFile"] = nullptr;
  EXPECT_EQ(ctl::formatStatus(loggedOut),
            "agent    1.0.0, pid 4242, up 1h 02m 03s, logged out\n"
            "log      standard error (the log file could not be opened)\n"
            "push     not connected; no heartbeat sent yet; 0 reconnect ticks\n"
            "worker   last batch accepted 0.5 s ago; 0 failures in a row\n"
            "\n"
            "no folders registered\n");
  // Whatever the agent sends, the table is made (missing or odd fields read as empty).
  EXPECT_NE(ctl::formatStatus(nlohmann::json::parse(R"({"folders":[{"walked":"x"}]})")).find("STATE"),
            std::string::npos);
  // A report that is not even an object must not throw; it reads as one without folders.
  EXPECT_NE(ctl::formatStatus(nlohmann::json(5)).find("no folders registered"), std::string::npos);
}

// The state is taken from the current report; the earlier one only supplies the count for the
// rate.
TEST(StatusView, ProgressLinesForScanningFoldersWithTheRateSinceTheLastReport) {
  nlohmann::json earlier = report();
  earlier["folders"][0]["walked"] = 23456;
  // The rate is (123,456 - 23,456) / 2.0 s = 50,000/s. The two idle folders add no line.
  EXPECT_EQ(ctl::formatProgress(report(), earlier, 2.0),
            "scanning /home/u/Pictures: 123,456 entries walked, 50,000/s, 800 waiting\n");
  // The first report has nothing to compare with, so the rate is left out and the zero interval is
  // never divided by.
  EXPECT_EQ(ctl::formatProgress(report(), nullptr, 0),
            "scanning /home/u/Pictures: 123,456 entries walked, 800 waiting\n");
  // The folder was scanning in the earlier report, yet it gets no line now that it is idle.
  nlohmann::json idle = report();
  idle["folders"][0]["state"] = "idle";
  EXPECT_EQ(ctl::formatProgress(idle, earlier, 1.0), "");
}

TEST(StatusView, DigitsAreGroupedByThousands) {
  // 999 and 1000 sit on either side of the first comma, and -1000 shows that the sign does not
  // count as a digit.
  const std::pair<long long, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1000, "-1,000"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(ctl::groupDigits(value), text) << value;
}
