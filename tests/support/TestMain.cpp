// The main of every test binary, in place of gtest's own. One binary may hold
// the tests of several CTest names (a folder's test sources are compiled and
// linked once): each name runs it with "--kelvra_source=tests/<folder>/<file>"
// for every source of its own, and CTest lists a split name's tests with the
// same sources in KELVRA_TEST_SOURCES, separated by ':' (the listing takes no
// arguments of ours). Either way only the tests defined in those sources run
// or are listed, and a --gtest_filter given as well applies among them.
// Without either every test of the binary runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  static constexpr char kSourceOption[] = "--kelvra_source=";
  constexpr size_t kSourceOptionLength = sizeof kSourceOption - 1;

  // Taken out of argv before gtest reads its own flags.
  std::vector<std::string> sources;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kSourceOption, kSourceOptionLength) == 0) {
      sources.emplace_back(argv[i] + kSourceOptionLength);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  if (const char* listed = std::getenv("KELVRA_TEST_SOURCES"); sources.empty() && listed != nullptr) {
    for (const char* part = listed; *part != '\0';) {
      const char* end = std::strchr(part, ':');
      if (end == nullptr) end = part + std::strlen(part);
      if (end != part) sources.emplace_back(part, end);
      part = *end == ':' ? end + 1 : end;
    }
  }

  testing::InitGoogleTest(&argc, argv);
  if (sources.empty()) return RUN_ALL_TESTS();

  // The compiler may have been given a source's path whole or relative to the
  // build directory, so a test's file is matched by its ending.
  const auto definedInSources = [&sources](const char* file) {
    const std::string path = file != nullptr ? file : "";
    for (const std::string& source : sources) {
      if (path == source) return true;
      if (path.size() > source.size() && path[path.size() - source.size() - 1] == '/' &&
          path.compare(path.size() - source.size(), source.size(), source) == 0) {
        return true;
      }
    }
    return false;
  };

  // The other sources' tests are left out by name, as negative patterns of
  // the filter (names hold no '-', ':' nor wildcard).
  std::string excluded;
  bool selectedAny = false;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      if (definedInSources(test.file())) {
        selectedAny = true;
        continue;
      }
      if (!excluded.empty()) excluded += ':';
      excluded += std::string(test.test_suite_name()) + "." + test.name();
    }
  }
  // A name whose sources define nothing would pass while running nothing.
  if (!selectedAny) {
    std::cerr << "no test of this binary is defined in the sources given\n";
    return 1;
  }
  if (!excluded.empty()) {
    std::string filter = GTEST_FLAG_GET(filter);
    filter += filter.find('-') == std::string::npos ? "-" : ":";
    GTEST_FLAG_SET(filter, filter + excluded);
  }
  return RUN_ALL_TESTS();
}
