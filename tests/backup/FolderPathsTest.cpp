// Folders however their paths are spelled, linked or mounted: the manager
// with the real inotify watcher and real files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "backup/BackupManager.h"
#include "base/ErrnoText.h"
#include "base/Globals.h"
#include "tests/backup/EngineTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TmpfsMount.h"

using enginetest::EngineEnvironment;
using enginetest::fastTiming;
using enginetest::folderInfo;
using enginetest::statusOf;
using enginetest::submitted;
using enginetest::waitUntil;
using testsupport::makeDirs;
using testsupport::TmpfsMount;
using testsupport::writeFile;

namespace {

// Makes (or replaces, atomically) the symbolic link at `link` to lead to
// `target`.
void pointLink(const std::string& link, const std::string& target) {
  const std::string fresh = link + ".new";
  ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0) << errnoText(errno);
  ASSERT_EQ(std::rename(fresh.c_str(), link.c_str()), 0) << errnoText(errno);
}

}  // namespace

// A folder that is a symbolic link to a directory (a documents folder moved
// to a second disk) is watched where the link leads and reported under its
// own path; when the link leads elsewhere, the folder is what it leads to.
TEST(FolderPaths, AFolderThatIsALinkIsWatchedWhereItLeads) {
  EngineEnvironment env;
  const std::string disk1 = env.tree / "disk1";
  const std::string disk2 = env.tree / "disk2";
  writeFile(disk1 + "/sub/old.txt");
  writeFile(disk2 + "/other.txt");
  const std::string folder = env.tree / "Documents";
  pointLink(folder, disk1);
  BackupManager manager(fastTiming(), FileWatcherOptions{});
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder)));
  ASSERT_TRUE(waitUntil([&] { return submitted(env, folder + "/sub/old.txt"); }, 10000));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).scanEndedMs != 0; }, 10000));
  FolderStatus status = statusOf(manager, folder);
  EXPECT_EQ(status.state, "idle");
  EXPECT_EQ(status.watched, 2) << "the directory the link leads to and its subdirectory";

  writeFile(disk1 + "/sub/new.txt");
  makeDirs(disk1 + "/made/deeper");
  writeFile(disk1 + "/made/deeper/f.txt");
  EXPECT_TRUE(waitUntil(
      [&] { return submitted(env, folder + "/sub/new.txt") && submitted(env, folder + "/made/deeper/f.txt"); }, 10000));
  for (const std::string& path : env.uploader.allPaths()) EXPECT_EQ(path.rfind(folder + "/", 0), 0u) << path;

  // The link leads to the second disk now: its contents are the folder's,
  // and the first disk is nobody's.
  pointLink(folder, disk2);
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/other.txt"); }, 10000));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).watched == 1; }, 10000));
  const std::size_t before = env.uploader.allPaths().size();
  writeFile(disk1 + "/sub/not-any-more.txt");
  writeFile(disk2 + "/later.txt");
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/later.txt"); }, 10000));
  EXPECT_FALSE(submitted(env, folder + "/sub/not-any-more.txt"));
  EXPECT_EQ(env.uploader.allPaths().size(), before + 1);
  manager.logout();
}

// Another spelling of a registered folder is that folder; a link into the
// temporary directory is in the temporary directory.
TEST(FolderPaths, ASecondSpellingIsTheSameFolderAndATemporaryOneStaysOut) {
  EngineEnvironment env;
  testsupport::LogCapture log;
  const std::string folder = env.tree / "docs";
  writeFile(folder + "/a.txt");
  const std::string alias = env.tree / "alias";
  pointLink(alias, folder);
  const std::string scratch = env.tree / "scratch";
  writeFile(scratch + "/x/in-tmp.txt");
  const std::string intoScratch = env.tree / "into-scratch";
  pointLink(intoScratch, scratch + "/x");
  testsupport::ScopedEnv tmpdir("TMPDIR", scratch);

  BackupManager manager(fastTiming());
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder, 1)));
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(alias, 2)));
  EXPECT_TRUE(log.contains(spdlog::level::info, "the folder is registered already as " + folder + ": " + alias));
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(intoScratch, 3)));
  EXPECT_EQ(manager.folderCount(), 2u);
  EXPECT_FALSE(manager.isBackupDirExist(alias));
  ASSERT_TRUE(waitUntil([&] { return log.countContaining("[静态备份线程] 检索备份结束.") == 2; }, 10000));
  EXPECT_EQ(env.uploader.allPaths(), (std::multiset<std::string>{folder + "/a.txt"}));
  EXPECT_TRUE(manager.getBackupDir(intoScratch)->inTemporaryDirectory());

  // Changes go out once, under the first spelling; none from the temporary
  // directory.
  writeFile(folder + "/b.txt");
  writeFile(scratch + "/x/later.txt");
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/b.txt"); }, 10000));
  manager.getBackupDir(intoScratch)->changeTask(intoScratch + "/later.txt");
  EXPECT_EQ(env.uploader.allPaths(), (std::multiset<std::string>{folder + "/a.txt", folder + "/b.txt"}));
  manager.logout();
}

// A file system mounted into a folder after its scan is walked and watched;
// one that was there at the scan and is unmounted uncovers a directory that
// is walked and watched in turn.
TEST(FolderPaths, FileSystemsMountedAndUnmountedInsideAFolderAreFollowed) {
  EngineEnvironment env;
  const std::string folder = env.tree / "docs";
  makeDirs(folder + "/later-mount");
  makeDirs(folder + "/early-mount");
  writeFile(folder + "/early-mount/underneath.txt");
  TmpfsMount early(folder + "/early-mount");
  if (!early.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << early.why();
  writeFile(folder + "/early-mount/on-the-mount.txt");

  BackupManager manager(fastTiming());
  ASSERT_TRUE(manager.createBuckupDir(folderInfo(folder)));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).scanEndedMs != 0; }, 10000));
  EXPECT_TRUE(submitted(env, folder + "/early-mount/on-the-mount.txt"));
  EXPECT_EQ(statusOf(manager, folder).watched, 3);

  TmpfsMount later(folder + "/later-mount");
  ASSERT_TRUE(later.mounted()) << later.why();
  writeFile(folder + "/later-mount/first.txt");
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/later-mount/first.txt"); }, 10000));
  // Watched now: a file made after the walk of the mount arrives as a change.
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).waiting == 0; }, 10000));
  writeFile(folder + "/later-mount/second.txt");
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/later-mount/second.txt"); }, 10000));

  early.unmount();
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/early-mount/underneath.txt"); }, 10000));
  EXPECT_TRUE(waitUntil([&] { return statusOf(manager, folder).watched == 3; }, 10000));
  ASSERT_TRUE(waitUntil([&] { return statusOf(manager, folder).waiting == 0; }, 10000));
  writeFile(folder + "/early-mount/uncovered.txt");
  EXPECT_TRUE(waitUntil([&] { return submitted(env, folder + "/early-mount/uncovered.txt"); }, 10000));
  later.unmount();
  manager.logout();
}
