// StringUtil::split: the pieces of a text between occurrences of a delimiter.
// Stateless and reentrant.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace StringUtil {

// REQUIRES: delimiter is not empty.
// The result is never empty: without an occurrence it is the whole text, and
// the remainder after the last occurrence is always appended, even when it is
// empty and skipEmpty is set.
template <typename StringT>
std::vector<StringT> split(const StringT& text, const StringT& delimiter, bool skipEmpty) {
  std::vector<StringT> pieces;
  typename StringT::size_type start = 0;
  typename StringT::size_type found = text.find(delimiter);
  while (found != StringT::npos) {
    if (!(skipEmpty && found == start)) pieces.push_back(text.substr(start, found - start));
    start = found + delimiter.size();
    found = text.find(delimiter, start);
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

inline std::vector<std::string> split(const std::string& text, const char* delimiter, bool skipEmpty) {
  return split<std::string>(text, std::string(delimiter), skipEmpty);
}

// A whole decimal integer within [low, high]: an optional sign and digits,
// nothing before or after them, no overflow. False (and *value untouched)
// otherwise.
inline bool parseInteger(const std::string& text, long long low, long long high, long long* value) {
  if (text.empty() || text.size() > 20) return false;
  const char first = text[0];
  if (!(first == '-' || first == '+' || (first >= '0' && first <= '9'))) return false;
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || end == text.c_str() || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

}  // namespace StringUtil
