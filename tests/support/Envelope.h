// Checks of the control endpoint's JSON envelope in a reply.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/AgentProcess.h"

namespace testsupport {

// The envelope of a command reply, after checking its HTTP frame: status 200,
// JSON content type and a matching Content-Length.
inline nlohmann::json envelopeOf(const HttpReply& reply) {
  EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK") << reply.raw;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
  return nlohmann::json::parse(reply.body, nullptr, false);
}

inline void expectEnvelope(const HttpReply& reply, int code, const std::string& message) {
  const nlohmann::json body = envelopeOf(reply);
  EXPECT_EQ(body.value("code", -1), code) << reply.raw;
  EXPECT_EQ(body.value("message", std::string("<none>")), message) << reply.raw;
  EXPECT_TRUE(body.contains("data") && body["data"].is_null()) << reply.raw;
}

}  // namespace testsupport
