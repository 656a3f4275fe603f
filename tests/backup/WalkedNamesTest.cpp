// What a folder's walks hand to the worker out of a real tree that mixes
// ordinary names, temporary names (files, and directories with content), the
// system's temporary directory and the desktop client's own files.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/BackupDir.h"
#include "base/Globals.h"
#include "fs/WalkRules.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/ScopedEnv.h"

using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::runFullScan;
using enginetest::stopThreads;
using enginetest::waitUntil;
using testsupport::writeFile;

namespace {

// Entries below the walked directory, relative to it. Made as files unless
// named as a directory or link below.
const std::vector<std::string> kKeptByEveryWalk = {
    "a.txt", "sub", "sub/b.txt", ".hidden", "odd?name%41", "new\nline", "trailing space ", "name.tmpx",
    // A directory named like an office lock file is no lock file: it is
    // walked like any other.
    "~$folder", "~$folder/inside.txt",
    // Links are entries, not followed, whatever their target is called.
    "link-to-temporary", "pipe",
    // The system's temporary directory is an entry of its parent, but
    // nothing in it is walked; a name that merely begins like it is walked.
    "scratch", "scratchpad", "scratchpad/kept.txt",
    // The desktop client's own files: the list of them keeps changes to
    // them from the change cycles, and does nothing to a walk.
    "client", "client/config.json", "client/log", "client/Cache", "client/Cache/deep", "client/Cache/deep/blob",
    "client/kelvra-backup-disk-upload.db-wal", "client/sentry", "client/sentry/scope_v2.json", "client/notes.txt"};

const std::vector<std::string> kLeftOutByEveryWalk = {
    "x.tmp", "Y.TMP", "~$lock.docx", "video.crdownload", ".DS_Store", "book.exb.es$", "sub/inner.tmp", "temporary.tmp",
    // A temporary-named directory is left out with all that lies below it.
    "build.tmp", "build.tmp/inside.txt", "build.tmp/deeper", "build.tmp/deeper/more.txt", "cache.temp",
    "cache.temp/plain.txt",
    // What lies in the system's temporary directory.
    "scratch/in-temp.txt", "scratch/sub", "scratch/sub/x"};

const std::set<std::string> kDirectories = {"sub",           "~$folder",  "scratch",          "scratch/sub",
                                            "scratchpad",    "client",    "client/Cache",     "client/Cache/deep",
                                            "client/sentry", "build.tmp", "build.tmp/deeper", "cache.temp"};

void makeTree(const std::string& root) {
  testsupport::makeDirs(root);
  for (const std::vector<std::string>* names : {&kKeptByEveryWalk, &kLeftOutByEveryWalk}) {
    for (const std::string& name : *names) {
      const std::string path = root + "/" + name;
      if (kDirectories.count(name) != 0) {
        testsupport::makeDirs(path);
      } else if (name == "link-to-temporary") {
        ASSERT_EQ(symlink("build.tmp", path.c_str()), 0);
      } else if (name == "temporary.tmp") {
        ASSERT_EQ(symlink("a.txt", path.c_str()), 0);
      } else if (name == "pipe") {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      } else {
        writeFile(path);
      }
    }
  }
}

}  // namespace

// How the tree reaches the folder: as the folder's own content, walked by a
// full scan; or as a directory moved into it and reported as one change,
// walked by the change walk, which keeps that directory too.
struct WalkCase {
  const char* name;
  const char* below;  // the tree's place in the folder
};

void PrintTo(const WalkCase& row, std::ostream* out) { *out << row.name; }

class WalkedNames : public enginetest::EngineTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkedNames, OrdinaryNamesAndTheClientsOwnFilesReachTheWorkerTemporaryOnesAndWhatLiesBelowThemDoNot) {
  const std::string root = folder + GetParam().below;
  ASSERT_NO_FATAL_FAILURE(makeTree(root));
  const std::string savedConfigPath = g_localConfigPath_;
  g_localConfigPath_ = root + "/client/";
  for (const char* own : {"client/config.json", "client/Cache/deep/blob", "client/log"}) {
    EXPECT_TRUE(walkrules::isClientOwnFile(root + "/" + own)) << own << " is one of the client's own files";
  }
  {
    testsupport::ScopedEnv temp("TMPDIR", root + "/scratch");
    BackupDir dir(folderInfo(folder), fastTiming());
    if (root == folder) {
      ASSERT_TRUE(runFullScan(dir));
    } else {
      dir.changeTask(root);
      // Until the walk's entries left the cache map and were delivered.
      ASSERT_TRUE(waitUntil([&] { return enginetest::submitted(env, root + "/a.txt"); }, 10000));
      ASSERT_TRUE(waitUntil([&] { return dir.cachedEntryCount() == 0 && dir.waitingEntryCount() == 0; }, 10000));
    }
    stopThreads(dir);
  }
  g_localConfigPath_ = savedConfigPath;

  std::multiset<std::string> expected;
  if (root != folder) expected.insert(root);
  for (const std::string& name : kKeptByEveryWalk) expected.insert(root + "/" + name);
  EXPECT_EQ(env.uploader.allPaths(), expected);
  for (const std::string& name : kLeftOutByEveryWalk)
    EXPECT_FALSE(enginetest::submitted(env, root + "/" + name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Walks, WalkedNames,
                         ::testing::Values(WalkCase{"FullScan", ""}, WalkCase{"ChangeWalk", "/incoming"}),
                         [](const ::testing::TestParamInfo<WalkCase>& row) { return row.param.name; });
