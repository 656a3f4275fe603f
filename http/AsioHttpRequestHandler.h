// AsioHttpRequestHandler: turns one complete request into its reply. It
// decodes the request target, lets the installed request callback fill the
// reply and appends "Content-Length".
//
// One handler is shared by all connections of a server. All members run on
// the event-loop thread; the callback runs there too and must not block it
// for long: work that may take long runs elsewhere and the callback defers
// its answer (AsioDeferredReply).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/AsioDeferredReply.h"
#include "http/AsioHttpReply.h"
#include "http/AsioHttpRequest.h"

class AsioHttpRequestHandler {
 public:
  using RequestCallback = std::function<void(const AsioHttpRequest&, AsioHttpReply*)>;
  // Called by a callback that answers later: from then on the reply it was
  // given is not written, and the returned object sends the real one.
  using Defer = std::function<std::shared_ptr<AsioDeferredReply>()>;
  using DeferringCallback = std::function<void(const AsioHttpRequest&, AsioHttpReply*, const Defer&)>;

  AsioHttpRequestHandler() = default;
  AsioHttpRequestHandler(const AsioHttpRequestHandler&) = delete;
  AsioHttpRequestHandler& operator=(const AsioHttpRequestHandler&) = delete;

  // Replaces the callback; an empty one leaves every reply an empty 200.
  void setRequestCallback(const RequestCallback& callback);
  void setRequestCallback(const DeferringCallback& callback);

  // A target that does not decode is answered with the stock 400 page and
  // the callback is not called. Otherwise the callback gets a copy of the
  // request whose decodedUri is set, and a reply with status ok; whatever it
  // leaves is followed by the header "Content-Length". A callback that
  // throws is logged and answered with the stock 500 page. False when the
  // callback deferred its answer: `later` receives it (on the event-loop
  // thread, with "Content-Length" added) when the callback completes it.
  bool handleRequest(const AsioHttpRequest& request, AsioHttpReply& reply,
                     AsioDeferredReply::Deliver later = nullptr);
  // Adds "Content-Length" for the content.
  static void finishReply(AsioHttpReply& reply);

  // "+" becomes a space; "%" takes the next two bytes and reads them as one
  // base-16 integer the way formatted stream input does (leading white space
  // skipped, an optional sign, up to the first non-hex byte) and appends its
  // low 8 bits; both bytes are consumed even when only the first was a
  // digit. False when a "%" has fewer than two bytes after it or they hold
  // no number. The result may hold any byte, zero bytes included.
  static bool urlDecode(const std::string& in, std::string& out);

 private:
  DeferringCallback callback_;
};
