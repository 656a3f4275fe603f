// AsioDeferredReply: how a request callback answers later, when its answer
// needs work that must not run on the event-loop thread. The callback takes
// one (AsioHttpRequestHandler's defer function); the connection then writes
// nothing when the callback returns, and the reply goes out when complete()
// is called. A connection that is gone meanwhile (its peer left, its request
// time-out passed) drops the reply.
//
// complete() runs on the event-loop thread; only its first call counts.
#pragma once

#include <functional>

#include "http/AsioHttpReply.h"

class AsioDeferredReply {
 public:
  using Deliver = std::function<void(AsioHttpReply)>;
  explicit AsioDeferredReply(Deliver deliver) : deliver_(std::move(deliver)) {}
  AsioDeferredReply(const AsioDeferredReply&) = delete;
  AsioDeferredReply& operator=(const AsioDeferredReply&) = delete;

  // The reply as a request callback fills it; "Content-Length" is added.
  void complete(AsioHttpReply reply);

 private:
  Deliver deliver_;
  bool completed_ = false;
};
