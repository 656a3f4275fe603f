// The authentication key that signs every request the agent sends to its
// peers: "T-R-D", where T is the sender's time in seconds, R a decimal nonce
// and D the lower-case hexadecimal MD5 of
//   T|R|<method><path>|<platform header>|<app-version header>|<secret>.
// Pure functions; callable from any thread.
#pragma once

#include <string>

namespace peers {

// The text whose digest is D.
std::string signedText(const std::string& time, const std::string& nonce, const std::string& methodAndPath,
                       const std::string& platform, const std::string& version, const std::string& secret);

// A key in the sender's format, for tests and tools that play the agent.
std::string makeAuthKey(const std::string& time, const std::string& nonce, const std::string& methodAndPath,
                        const std::string& platform, const std::string& version, const std::string& secret);

// True when `key` has the form T-R-D (T and R decimal digits, D 32 lower-case
// hexadecimal digits) and D matches the other fields. The digests are
// compared in constant time.
bool checkAuthKey(const std::string& key, const std::string& methodAndPath, const std::string& platform,
                  const std::string& version, const std::string& secret);

}  // namespace peers
