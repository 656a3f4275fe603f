#include "base/LogText.h"

#include "base/Utf8.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool endsWithLineEnd(std::string_view text) {
  return text.size() >= kLineEnd.size() && text.substr(text.size() - kLineEnd.size()) == kLineEnd;
}

void appendEscaped(std::string& out, char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
}

// Length of text cut to at most limit bytes without splitting a UTF-8
// sequence (text is valid UTF-8).
std::size_t characterBoundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

bool isCleanLogText(std::string_view message, std::size_t limit) {
  if (message.size() > limit) return false;
  std::string_view body = message;
  if (endsWithLineEnd(body)) body.remove_suffix(kLineEnd.size());
  for (const char c : body) {
    if (isControl(c)) return false;
  }
  return utf8::isValid(message);
}

std::string cleanLogText(std::string_view message, std::size_t limit) {
  std::string_view body = message;
  const bool lineEnd = endsWithLineEnd(body);
  if (lineEnd) body.remove_suffix(kLineEnd.size());
  // Escaping only lengthens the text: what lies beyond the limit (and the
  // longest UTF-8 sequence) is cut anyway, so a huge message costs no more
  // than a long one.
  constexpr std::size_t kLongestSequence = 4;
  if (body.size() > limit + kLongestSequence) body = body.substr(0, limit + kLongestSequence);

  const std::string valid = utf8::sanitize(body);
  std::string out;
  out.reserve(valid.size() + 16);
  for (const char c : valid) {
    if (isControl(c)) {
      appendEscaped(out, c);
    } else {
      out.push_back(c);
    }
  }
  if (lineEnd) out += kLineEnd;
  if (out.size() > limit) {
    out.resize(characterBoundary(out, limit));
    out += "\xE2\x80\xA6 (" + std::to_string(message.size()) + " bytes)";
  }
  return out;
}
