// StringUtil::split: the pieces of a text between occurrences of a delimiter.
// Stateless and reentrant.
#pragma once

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

}  // namespace StringUtil
