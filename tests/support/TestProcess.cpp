// Compiled into every test binary: what its process sets up before any test
// runs, on the main thread.
#include <spdlog/spdlog.h>

namespace {

// spdlog makes its registry and default logger on first use, behind a guard
// in the library that ThreadSanitizer does not see. A test run alone in its
// process (CTest runs the longer suites test by test) may log first from two
// threads at once: made here, that first use comes before any thread.
[[maybe_unused]] const bool kLoggerMade = spdlog::default_logger_raw() != nullptr;

}  // namespace
