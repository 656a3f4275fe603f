/*
 * Makes and checks keys of the form time-nonce-digest, where the digest is the MD5 of the
 * request's details and a shared secret. Both directions build the digest input with signedText,
 * so its field order and separators must stay the same for maker and checker. The secret goes into
 * the digest but is not written in the key.
 */
#include "tools/peers/AuthKey.h"

#include "fs/MD5.h"

namespace peers {

namespace {

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool lowerHex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Equal-length texts compared without an early exit, so the time taken does
// not tell how much of a forged digest was right.
bool sameDigest(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

std::string signedText(const std::string& time, const std::string& nonce, const std::string& methodAndPath,
                       const std::string& platform, const std::string& version, const std::string& secret) {
  return time + "|" + nonce + "|" + methodAndPath + "|" + platform + "|" + version + "|" + secret;
}

std::string makeAuthKey(const std::string& time, const std::string& nonce, const std::string& methodAndPath,
                        const std::string& platform, const std::string& version, const std::string& secret) {
  return time + "-" + nonce + "-" + MD5(signedText(time, nonce, methodAndPath, platform, version, secret)).toStr();
}

// Time and nonce come from the key, the other fields from the caller, so a key made for another
// path, platform or version gives a different digest.
bool checkAuthKey(const std::string& key, const std::string& methodAndPath, const std::string& platform,
                  const std::string& version, const std::string& secret) {
  const size_t first = key.find('-');
  if (first == std::string::npos) return false;
  const size_t second = key.find('-', first + 1);
  if (second == std::string::npos) return false;
  const std::string time = key.substr(0, first);
  const std::string nonce = key.substr(first + 1, second - first - 1);
  // Takes everything after the second dash: in "12-34-ab-cd" the digest is "ab-cd", which lowerHex
  // rejects.
  const std::string digest = key.substr(second + 1);
  // lowerHex accepts empty text, so the length test is what rules out a missing digest.
  if (!allDigits(time) || !allDigits(nonce) || digest.size() != 32 || !lowerHex(digest)) return false;
  return sameDigest(digest, MD5(signedText(time, nonce, methodAndPath, platform, version, secret)).toStr());
}

}  // namespace peers
