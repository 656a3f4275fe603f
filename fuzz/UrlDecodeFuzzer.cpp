// Checks AsioHttpRequestHandler::urlDecode against a reference that reads
// every escape with formatted stream input, the behaviour it mirrors.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ios>
#include <locale>
#include <sstream>
#include <string>

#include "http/AsioHttpRequestHandler.h"

namespace {

bool referenceDecode(const std::string& in, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out->push_back(' ');
    } else if (in[i] == '%') {
      // Two characters must follow the "%": in "%4" i + 2 is 2, the size, so it fails; "%41" has
      // size 3 and passes.
      if (i + 2 >= in.size()) return false;
      std::istringstream stream(in.substr(i + 1, 2));
      stream.imbue(std::locale::classic());
      int value = 0;
      if (!(stream >> std::hex >> value)) return false;
      // The stream stops at the first non-hex character, so "%4G" gives byte 4 and still uses up
      // both characters; "%-1" reads as -1, which the mask makes 0xFF.
      out->push_back(static_cast<char>(value & 0xFF));
      i += 2;
    } else {
      out->push_back(in[i]);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  // Filled beforehand, so a decoder that appends without clearing its output differs from the
  // reference even on empty input.
  std::string decoded = "stale";
  const bool ok = AsioHttpRequestHandler::urlDecode(in, decoded);
  std::string expected;
  const bool expectedOk = referenceDecode(in, &expected);
  if (ok != expectedOk) std::abort();
  if (ok && (decoded != expected || decoded.size() > in.size())) std::abort();
  // Only an escape can fail to decode.
  if (in.find('%') == std::string::npos && !ok) std::abort();
  return 0;
}
