// Feeds any request target to the reading of a GET command's target and
// folder path: split at every raw "?" first, then each piece decoded, so an
// escaped "?" stays in its piece; no path holding a NUL byte comes out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "api/CommandBodies.h"
#include "fs/PathForm.h"
#include "http/AsioHttpRequestHandler.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string target(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  const bool ok = readGetTarget(target, &parts);

  // The raw pieces, each of which must decode to its part.
  std::vector<std::string> raw;
  std::size_t start = 0;
  for (std::size_t at = target.find('?'); at != std::string::npos; at = target.find('?', at + 1)) {
    raw.push_back(target.substr(start, at - start));
    start = at + 1;
  }
  raw.push_back(target.substr(start));
  bool allDecode = true;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string decoded;
    const bool pieceOk = AsioHttpRequestHandler::urlDecode(raw[i], decoded);
    allDecode = allDecode && pieceOk;
    if (ok) check(parts[i] == decoded);
  }
  check(ok == allDecode);
  if (ok) check(parts.size() == raw.size());
  if (!ok) return 0;

  std::string path = "untouched";
  const bool found = readAbsPath(parts, &path);
  if (!found) {
    check(path == "untouched");
    return 0;
  }
  check(parts.size() == 2);
  check(path.find('\0') == std::string::npos);
  const std::size_t key = parts[1].find("absPath=");
  // The path is the rest of the query in its folder path form: lexical when
  // absolute, as it came otherwise.
  check(key != std::string::npos && path == folderPathForm(parts[1].substr(key + 8)));
  check(mf::filesystem::lexicalPath(path) == path);
  check(mf::filesystem::isAbsolutePath(path) == mf::filesystem::isAbsolutePath(parts[1].substr(key + 8)));
  // Every "?" of the path arrived escaped: the raw target has exactly one.
  check(std::count(target.begin(), target.end(), '?') == 1);
  return 0;
}
