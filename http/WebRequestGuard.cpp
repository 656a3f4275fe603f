#include "http/WebRequestGuard.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Header values may carry optional white space around them.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool isDigits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "host", "host:port" or "[v6]:port" naming this machine. An empty port
// is allowed, as the Host syntax allows it.
bool isLoopbackAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (!isDigits(port)) return false;
  return equalsIgnoringCase(host, "127.0.0.1") || equalsIgnoringCase(host, "localhost") ||
         equalsIgnoringCase(host, "[::1]");
}

bool isForeignHost(std::string_view value) { return !isLoopbackAuthority(trimmed(value)); }

// The endpoint's own origin: plain http on 127.0.0.1 or localhost at its
// port. An origin has no path; a trailing "/" alone is tolerated.
bool isOwnOrigin(std::string_view value, unsigned short ownPort) {
  value = trimmed(value);
  if (!startsWithIgnoringCase(value, "http://")) return false;
  std::string_view authority = value.substr(7);
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view("80") : authority.substr(colon + 1);
  if (!equalsIgnoringCase(host, "127.0.0.1") && !equalsIgnoringCase(host, "localhost")) return false;
  return port == std::to_string(ownPort);
}

}  // namespace

bool isForeignWebRequest(const AsioHttpRequest& request, unsigned short ownPort) {
  bool crossSite = false;
  bool pageLoadMode = false;
  for (const AsioHttpHeader& header : request.headers) {
    const std::string_view name = header.name;
    if (equalsIgnoringCase(name, "Host")) {
      if (isForeignHost(header.value)) return true;
    } else if (equalsIgnoringCase(name, "Origin")) {
      if (!isOwnOrigin(header.value, ownPort)) return true;
    } else if (equalsIgnoringCase(name, "Upgrade") || startsWithIgnoringCase(name, "Sec-WebSocket-")) {
      return true;
    } else if (equalsIgnoringCase(name, "Sec-Fetch-Site")) {
      const std::string_view site = trimmed(header.value);
      if (equalsIgnoringCase(site, "cross-site") || equalsIgnoringCase(site, "same-site")) crossSite = true;
    } else if (equalsIgnoringCase(name, "Sec-Fetch-Mode")) {
      const std::string_view mode = trimmed(header.value);
      if (equalsIgnoringCase(mode, "websocket")) return true;
      if (equalsIgnoringCase(mode, "no-cors") || equalsIgnoringCase(mode, "navigate")) pageLoadMode = true;
    }
  }
  return crossSite && pageLoadMode;
}
