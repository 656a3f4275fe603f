// The decisions that tell the walks of a folder apart, as one table.
#include "fs/WalkRules.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/ScopedEnv.h"

using walkrules::Walk;

namespace {

// Names a walk for the failure traces. The switch has no default, so a compiler can warn when an
// enumerator is added without a label; the return after it serves values outside the enumeration.
const char* name(Walk walk) {
  switch (walk) {
    case Walk::FullScan:
      return "full scan";
    case Walk::ChangeWalk:
      return "change walk";
    case Walk::Statistics:
      return "statistics";
    case Walk::ChangeEvent:
      return "change event";
  }
  return "?";
}

TEST(WalkRules, WhatEachWalkKeepsAndWalksInto) {
  // A row holds the expected pairs for one path, and the directory flag is part of the question. A
  // directory named build.tmp is neither kept nor entered by the two backup walks, while the
  // statistics enter it without keeping it and a change event does both; a file such as report.tmp
  // is refused by all four.
  const struct {
    const char* path;
    bool directory;
    // keep, descend: for the full scan and the change walk alike, for the
    // statistics, then for the entry found at a changed path.
    bool backupKeep, backupDescend, countKeep, countDescend, eventKeep, eventDescend;
  } cases[] = {
      {"/f/photo.jpg", false, true, false, true, false, true, false},
      {"/f/album", true, true, true, false, true, true, true},
      {"/f/.hidden", false, true, false, true, false, true, false},
      {"/f/report.tmp", false, false, false, false, false, false, false},
      {"/f/Report.TMP", false, false, false, false, false, false, false},
      {"/f/~$draft.docx", false, false, false, false, false, false, false},
      {"/f/book.exb.es$", false, false, false, false, false, false, false},
      {"/f/video.crdownload", false, false, false, false, false, false, false},
      {"/f/.DS_Store", false, false, false, false, false, false, false},
      {"/f/build.tmp", true, false, false, false, true, true, true},
      {"/f/cache.temp", true, false, false, false, true, true, true},
      {"/f/~$folder", true, true, true, false, true, true, true},
      {"/f/name.tmpx", false, true, false, true, false, true, false},
  };
  for (const auto& c : cases) {
    for (const Walk walk : {Walk::FullScan, Walk::ChangeWalk, Walk::Statistics, Walk::ChangeEvent}) {
      SCOPED_TRACE(std::string(name(walk)) + ": " + c.path + (c.directory ? " (directory)" : ""));
      const walkrules::Decision decision = walkrules::decide(walk, c.path, c.directory);
      switch (walk) {
        // Both walks are held to the same two columns, so a rule that sets them apart fails here.
        case Walk::FullScan:
        case Walk::ChangeWalk:
          EXPECT_EQ(decision.keep, c.backupKeep);
          EXPECT_EQ(decision.descend, c.backupDescend);
          break;
        case Walk::Statistics:
          EXPECT_EQ(decision.keep, c.countKeep);
          EXPECT_EQ(decision.descend, c.countDescend);
          break;
        case Walk::ChangeEvent:
          EXPECT_EQ(decision.keep, c.eventKeep);
          EXPECT_EQ(decision.descend, c.eventDescend);
          break;
      }
    }
  }
}

TEST(WalkRules, NoWalkEntersTheTemporaryDirectory) {
  // Set before the first question, so the expectations rest on this value and not on the machine's
  // own temporary directory.
  testsupport::ScopedEnv temp("TMPDIR", "/var/scratch");
  for (const Walk walk : {Walk::FullScan, Walk::ChangeWalk, Walk::Statistics, Walk::ChangeEvent}) {
    SCOPED_TRACE(name(walk));
    EXPECT_FALSE(walkrules::entersDirectory(walk, "/var/scratch"));
    EXPECT_FALSE(walkrules::entersDirectory(walk, "/var/scratch/sub"));
    // Shares the leading characters of /var/scratch but is a sibling, not a child: a plain prefix
    // comparison would refuse it.
    EXPECT_TRUE(walkrules::entersDirectory(walk, "/var/scratchpad"));
    EXPECT_TRUE(walkrules::entersDirectory(walk, "/home/u/docs"));
  }
}

}  // namespace
