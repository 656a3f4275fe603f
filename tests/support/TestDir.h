// TestDir: a fresh directory for one test, removed with everything in it when
// the object goes. It lies under $KELVRA_TEST_ROOT (default /var/tmp), never
// under the agent's temporary directory, whose contents are never backed up.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace testsupport {

class TestDir {
 public:
  explicit TestDir(const std::string& prefix = "kelvra");
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Creates the file (and missing parent directories) with the given content.
void writeFile(const std::string& path, const std::string& content = "x");
std::string readFile(const std::string& path);
// The lines of text, without their line ends; a last line without one
// counts too.
std::vector<std::string> linesOf(const std::string& text);
void makeDirs(const std::string& path);
// Sets the modification time of path itself (links are not followed).
void setMtime(const std::string& path, std::time_t seconds);
// Waits until the wall clock, as file times see it, is in a later second than
// path's modification and status-change times: whatever is written from then
// on has a time of a new second.
void waitForLaterSecond(const std::string& path);
// Waits until path's status last changed more than `age` ago by the wall
// clock.
void waitUntilChangedLongerAgoThan(const std::string& path, std::chrono::milliseconds age);
// Number of descriptors this process has open.
int openDescriptorCount();

// While it lives, this process can open no further descriptor: the soft
// RLIMIT_NOFILE is set to the lowest free descriptor, and restored by the
// destructor. Make the descriptors a test needs before.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors();
  ~NoFreeDescriptors();
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  // Restores the limit now.
  void release();

 private:
  rlim_t saved_ = 0;
  bool active_ = false;
};
// The real agent binary, from KELVRA_AGENT_BINARY (set by CTest).
std::string agentBinary();

}  // namespace testsupport
