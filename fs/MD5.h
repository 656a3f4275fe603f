// MD5: the RFC 1321 digest of one in-memory message, as 32 lower-case
// hexadecimal characters. One object digests one message; an object is used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class MD5 {
 public:
  explicit MD5(const std::string& message);

  // Pads a copy of the running state, so repeated calls give the same digest.
  // The pointer stays valid while the object lives.
  const unsigned char* getDigest();
  std::string toStr();

 private:
  void init(const unsigned char* input, size_t length);
  void transform(const unsigned char block[64]);
  static void encode(const uint32_t* input, unsigned char* output, size_t length);
  static void decode(const unsigned char* input, uint32_t* output, size_t length);

  uint32_t state_[4];
  uint32_t count_[2];  // message length in bits, low word first
  unsigned char buffer_[64];
  unsigned char digest_[16];

  static const unsigned char PADDING[64];
  static const char HEX_NUMBERS[16];
};
