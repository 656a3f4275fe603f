/*
 * Runs a request through target decoding and the installed callback and leaves a reply ready to
 * write, or leaves it open for later. Both kinds of callback are stored in the deferring form, so
 * handleRequest() has a single call path. A reply the callback fills at once gets its length from
 * finishReply() there; a deferred one gets it in complete(), just before delivery.
 */
#include "http/AsioHttpRequestHandler.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isStreamSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads the two bytes after a "%" the way `stream >> std::hex >> int` does
// on a stream holding exactly those two bytes in the classic locale. That
// reader also takes a "0x" prefix, so "0x" alone (prefix, no digits) holds
// no number.
bool readEscape(char first, char second, int* value) {
  const char text[2] = {first, second};
  std::size_t i = 0;
  while (i < 2 && isStreamSpace(text[i])) ++i;
  bool negative = false;
  // The sign uses up one of the two bytes: "%-1" reads as -1, which urlDecode() stores as byte
  // 255.
  if (i < 2 && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Without this test the "0" of "0x" would count as a digit and yield 0.
  if (i == 0 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return false;
  int number = 0;
  std::size_t digits = 0;
  for (; i < 2 && hexDigitValue(text[i]) >= 0; ++i, ++digits) number = number * 16 + hexDigitValue(text[i]);
  if (digits == 0) return false;
  *value = negative ? -number : number;
  return true;
}

}  // namespace

void AsioHttpRequestHandler::setRequestCallback(const RequestCallback& callback) {
  // Wrapping an empty callback would make callback_ look set, and the call would then throw
  // std::bad_function_call.
  if (!callback) {
    callback_ = nullptr;
    return;
  }
  callback_ = [callback](const AsioHttpRequest& request, AsioHttpReply* reply, const Defer&) {
    callback(request, reply);
  };
}

void AsioHttpRequestHandler::setRequestCallback(const DeferringCallback& callback) { callback_ = callback; }

void AsioDeferredReply::complete(AsioHttpReply reply) {
  if (completed_) return;
  // Set before delivery, so the first reply wins even if deliver_ leads back into complete().
  completed_ = true;
  AsioHttpRequestHandler::finishReply(reply);
  if (deliver_) deliver_(std::move(reply));
}

void AsioHttpRequestHandler::finishReply(AsioHttpReply& reply) {
  // Appends without looking for an existing entry, so a callback must not add this header itself.
  reply.headers.push_back(AsioHttpHeader{"Content-Length", std::to_string(reply.content.size())});
}

bool AsioHttpRequestHandler::handleRequest(const AsioHttpRequest& request, AsioHttpReply& reply,
                                           AsioDeferredReply::Deliver later) {
  std::string decoded;
  if (!urlDecode(request.uri, decoded)) {
    reply = AsioHttpReply::stock_reply(AsioHttpReply::bad_request);
    return true;
  }
  AsioHttpRequest copy(request);
  copy.decodedUri = std::move(decoded);
  reply.status = AsioHttpReply::ok;
  if (callback_) {
    bool deferred = false;
    // Refers to locals of this call, so a callback may use it only until it returns and must not
    // keep a copy.
    const Defer defer = [&deferred, &later]() {
      deferred = true;
      return std::make_shared<AsioDeferredReply>(later);
    };
    // An exception must not leave the event loop: it would end the process.
    try {
      callback_(copy, &reply, defer);
    } catch (const std::exception& error) {
      spdlog::error("request callback failed: {}", error.what());
      // Replaces whatever the callback had half built; the stock page brings its own length, hence
      // no finishReply().
      reply = AsioHttpReply::stock_reply(AsioHttpReply::internal_server_error);
      return true;
    } catch (...) {
      spdlog::error("request callback failed: unknown exception");
      reply = AsioHttpReply::stock_reply(AsioHttpReply::internal_server_error);
      return true;
    }
    if (deferred) return false;
  }
  finishReply(reply);
  return true;
}

bool AsioHttpRequestHandler::urlDecode(const std::string& in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // The "%" itself counts: "a%4" leaves 2 bytes and fails, "a%41" leaves 3 and gives "aA". On
      // failure `out` keeps the part decoded so far.
      if (in.size() - i < 3) return false;
      int value = 0;
      if (!readEscape(in[i + 1], in[i + 2], &value)) return false;
      out.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xFF)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}
