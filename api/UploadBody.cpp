/*
 * Builds the JSON text of an upload request by appending to one string. The escaper copies bytes
 * from 0x80 up unchanged, so UTF-8 validity must be settled before it runs: folder names are
 * repaired, while each file path is checked in the task loop.
 */
#include "api/UploadBody.h"

#include <spdlog/spdlog.h>

#include "base/Utf8.h"

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0x0f];
          out += kHex[c & 0x0f];
        } else {
          out += c;
        }
        break;
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  if (utf8::isValid(text)) {
    appendEscaped(out, text);
  } else {
    appendEscaped(out, utf8::sanitize(text));
  }
  out += '"';
}

namespace {

// appendJsonString for text known to be valid UTF-8.
void appendValidJsonString(std::string& out, std::string_view text) {
  out += '"';
  appendEscaped(out, text);
  out += '"';
}

}  // namespace

std::string uploadTaskBody(const backupDirInfo_t& dirInfo, const FileBatch& files) {
  std::string body;
  // An entry's fixed text, quotes and comma take 28 bytes, so 30 covers them; escapes can exceed
  // the estimate, and the string then grows.
  size_t size = 96 + dirInfo.backupDir.size() + dirInfo.cloudDirName.size();
  for (const auto& entry : files) size += entry.first.size() + 30;
  body.reserve(size);
  body += "{\"backupDirID\":";
  body += std::to_string(dirInfo.dirId);
  body += ",\"backupDiskPath\":";
  appendJsonString(body, dirInfo.backupDir);
  body += ",\"cloudDirName\":";
  appendJsonString(body, dirInfo.cloudDirName);
  body += ",\"tasks\":[";
  bool first = true;
  for (const auto& entry : files) {
    if (!utf8::isValid(entry.first)) {
      spdlog::warn("path is not valid UTF-8, left out of the upload request: {}", entry.first);
      continue;
    }
    body += first ? "{\"absPath\":" : ",{\"absPath\":";
    // Cleared only once an entry is written, so skipped leading entries leave no stray comma.
    first = false;
    appendValidJsonString(body, entry.first);
    body += ",\"conflict\":2}";
  }
  body += "]}";
  return body;
}
