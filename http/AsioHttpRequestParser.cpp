/*
 * Parses an HTTP request one byte at a time with a state machine. consume() checks the byte
 * against the current state, stores it in the request or moves on, and reports whether the request
 * is incomplete, complete or invalid. State, header byte count and body length persist between
 * calls, so input may arrive in pieces of any size. After the empty line the collected headers
 * decide whether a POST body may follow.
 */
#include "http/AsioHttpRequestParser.h"

#include <climits>
#include <string>

namespace {

// A threshold to stop growing at, not an exact maximum: a value just below it still takes one more
// digit and ends near 9.0e16, well inside long long.
constexpr long long kContentLengthClamp = 1LL << 53;

bool isAtoiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ASCII letters' case ignored; `name` is spelled as the header is named.
bool equalsIgnoringCase(const std::string& text, const char* name) {
  std::size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    const char b = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (a != b) return false;
  }
  return i == text.size();
}

// Version numbers may have any number of digits; past INT_MAX they stay
// there instead of overflowing.
void appendDigit(int& number, int c) {
  const int digit = c - '0';
  // The test comes before the multiplication, which would otherwise overflow: 214748364 followed
  // by 7 gives 2147483647 exactly, followed by 8 it gives INT_MAX by the clamp, and from there
  // each further digit leaves it at INT_MAX.
  number = number > (INT_MAX - digit) / 10 ? INT_MAX : number * 10 + digit;
}

}  // namespace

// Clears the parser only. consume() appends to the request's strings and headers, so the next
// request also needs an empty AsioHttpRequest.
void AsioHttpRequestParser::reset() {
  state_ = method_first;
  headerBytes_ = 0;
  contentLength_ = 0;
}

bool AsioHttpRequestParser::isChar(int c) { return c >= 0 && c <= 127; }

bool AsioHttpRequestParser::isCtl(int c) { return (c >= 0 && c <= 31) || c == 127; }

bool AsioHttpRequestParser::isTspecial(int c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
    case ' ':
    case '\t':
      return true;
    default:
      return false;
  }
}

bool AsioHttpRequestParser::isDigit(int c) { return c >= '0' && c <= '9'; }

// Bytes from 128 up fail isChar(), so method and header names are plain ASCII, while the target
// and header values may hold such bytes.
bool AsioHttpRequestParser::isToken(int c) { return isChar(c) && !isCtl(c) && !isTspecial(c); }

// Reads the first matching header the way atoi does: " 12abc" gives 12, "-5" gives -5, and text
// without leading digits gives 0, as does a missing header. The sign is kept so that the caller
// can refuse a negative length.
long long AsioHttpRequestParser::contentLength(const AsioHttpRequest& request) {
  for (const AsioHttpHeader& header : request.headers) {
    if (header.name != "Content-Length") continue;
    const std::string& text = header.value;
    std::size_t i = 0;
    while (i < text.size() && isAtoiSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && isDigit(static_cast<unsigned char>(text[i])); ++i) {
      // Digits past the threshold are still consumed but no longer change the value.
      if (value < kContentLengthClamp) value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
  }
  return 0;
}

// Two lengths fail even when they are equal, and a transfer coding fails even without a length.
// Names match in any case here.
bool AsioHttpRequestParser::framedOnce(const AsioHttpRequest& request) {
  int lengths = 0;
  for (const AsioHttpHeader& header : request.headers) {
    if (equalsIgnoringCase(header.name, "Transfer-Encoding")) return false;
    if (equalsIgnoringCase(header.name, "Content-Length") && ++lengths > 1) return false;
  }
  return true;
}

AsioHttpRequestParser::result_type AsioHttpRequestParser::consume(AsioHttpRequest& request, char input) {
  // Through unsigned char, bytes from 128 up become 128 to 255; a signed char would make them
  // negative and break the range checks.
  const int c = static_cast<unsigned char>(input);
  // Counts the request line, headers and line ends. The byte that reaches the limit is accepted,
  // the one after it is refused.
  if (state_ != body && ++headerBytes_ > limits_.maxHeaderBytes) return invalid;

  switch (state_) {
    case method_first:
      if (!isToken(c)) return invalid;
      state_ = method_rest;
      request.method.push_back(input);
      return incomplete;
    case method_rest:
      if (c == ' ') {
        state_ = target;
        return incomplete;
      }
      if (!isToken(c)) return invalid;
      request.method.push_back(input);
      return incomplete;
    case target:
      if (c == ' ') {
        state_ = version_h;
        return incomplete;
      }
      if (isCtl(c)) return invalid;
      request.uri.push_back(input);
      return incomplete;
    case version_h:
      if (c != 'H') return invalid;
      state_ = version_t1;
      return incomplete;
    case version_t1:
      if (c != 'T') return invalid;
      state_ = version_t2;
      return incomplete;
    case version_t2:
      if (c != 'T') return invalid;
      state_ = version_p;
      return incomplete;
    case version_p:
      if (c != 'P') return invalid;
      state_ = version_slash;
      return incomplete;
    case version_slash:
      if (c != '/') return invalid;
      // appendDigit() builds on the present value, so both numbers must start from zero.
      request.versionMajor = 0;
      request.versionMinor = 0;
      state_ = major_first;
      return incomplete;
    case major_first:
      if (!isDigit(c)) return invalid;
      appendDigit(request.versionMajor, c);
      state_ = major_rest;
      return incomplete;
    case major_rest:
      if (c == '.') {
        state_ = minor_first;
        return incomplete;
      }
      if (!isDigit(c)) return invalid;
      appendDigit(request.versionMajor, c);
      return incomplete;
    case minor_first:
      if (!isDigit(c)) return invalid;
      appendDigit(request.versionMinor, c);
      state_ = minor_rest;
      return incomplete;
    case minor_rest:
      if (c == '\r') {
        state_ = request_line_lf;
        return incomplete;
      }
      if (!isDigit(c)) return invalid;
      appendDigit(request.versionMinor, c);
      return incomplete;
    case request_line_lf:
      if (c != '\n') return invalid;
      state_ = line_start;
      return incomplete;
    case line_start:
      if (c == '\r') {
        state_ = final_lf;
        return incomplete;
      }
      // A folded line continues the previous header's value. Directly after the request line there
      // is no header to extend, so the blank falls through to isToken() and is refused.
      if ((c == ' ' || c == '\t') && !request.headers.empty()) {
        state_ = value_continuation;
        return incomplete;
      }
      if (!isToken(c)) return invalid;
      // The entry is created with its first name byte; the name and value states below rely on
      // headers.back() existing.
      request.headers.push_back(AsioHttpHeader{std::string(1, input), std::string()});
      state_ = name_chars;
      return incomplete;
    case value_continuation:
      // Leading blanks of a folded line are dropped and nothing replaces them: "a" continued by "
      // b" becomes "ab".
      if (c == ' ' || c == '\t') return incomplete;
      if (c == '\r') {
        state_ = header_lf;
        return incomplete;
      }
      if ((c >= 33 && c <= 126) || c >= 128) {
        request.headers.back().value.push_back(input);
        state_ = value_chars;
        return incomplete;
      }
      return invalid;
    case name_chars:
      if (c == ':') {
        state_ = value_space;
        return incomplete;
      }
      if (!isToken(c)) return invalid;
      request.headers.back().name.push_back(input);
      return incomplete;
    case value_space:
      // Exactly one space must follow the colon: "Name:value" is refused, and a second space
      // becomes part of the value.
      if (c != ' ') return invalid;
      state_ = value_chars;
      return incomplete;
    case value_chars:
      if (c == '\r') {
        state_ = header_lf;
        return incomplete;
      }
      if (isCtl(c)) return invalid;
      request.headers.back().value.push_back(input);
      return incomplete;
    case header_lf:
      if (c != '\n') return invalid;
      state_ = line_start;
      return incomplete;
    case final_lf:
      if (c != '\n') return invalid;
      // Where a request's body ends must be beyond doubt: two lengths, or a
      // length beside a transfer coding, can be read two ways.
      if (!framedOnce(request)) return invalid;
      // The comparison is exact, and any other method ends at the empty line, whatever length it
      // declared.
      if (request.method != "POST") return complete;
      contentLength_ = contentLength(request);
      // A body declared larger than allowed, or of a negative length, fails
      // before any of it arrives.
      if (contentLength_ < 0 || contentLength_ > static_cast<long long>(limits_.maxBodyBytes)) return invalid;
      state_ = body;
      return incomplete;
    case body:
      if (c == '\r') return invalid;
      // Tested before the byte is stored, so content cannot grow past the limit.
      if (request.content.size() >= limits_.maxBodyBytes) return invalid;
      request.content.push_back(input);
      return incomplete;
  }
  // Reached only if state_ holds none of the values above, since every case returns.
  return invalid;
}
