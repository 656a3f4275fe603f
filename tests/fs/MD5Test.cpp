/*
 * Compares the digest class with known MD5 results, from the standard's own messages through
 * lengths around the 64-byte block to raw and non-ASCII bytes. Each digest is built from a whole
 * string and read as lower-case hexadecimal.
 */
#include <string>

#include <gtest/gtest.h>

#include "fs/MD5.h"

TEST(MD5, Rfc1321TestSuite) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(MD5(c.message).toStr(), c.digest) << '"' << c.message << '"';
}

TEST(MD5, BlockBoundaries) {
  // 55 bytes pad into one block, 56..63 need a second, 64 fill the buffer
  // during construction and pad into a fresh block.
  struct Case {
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},  {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},  {127, "020406e1d05cdc2aa287641f7ae2cc39"},
      {128, "e510683b3f5ffe4093d021808bc6ff70"},
  };
  // Padding adds one marker byte and an eight-byte length: 55 + 1 + 8 is exactly 64, while 56 + 1
  // + 8 is 65 and spills into another block.
  for (const Case& c : cases) EXPECT_EQ(MD5(std::string(c.length, 'a')).toStr(), c.digest) << c.length << " bytes";
}

TEST(MD5, RawBytesAndRepeatedCalls) {
  std::string allBytes;
  // All byte values are included, so input cut at the zero byte or changed by a signed char would
  // give another digest.
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<char>(i));
  EXPECT_EQ(MD5(allBytes).toStr(), "e2c865db4162bed963bfaa9ef6ac18f0");
  EXPECT_EQ(MD5("/用户/文档").toStr(), "065672a3e0964f9b75cc260238de7b3b");

  // Reading the result must not pad and hash the state again, or the second call would differ.
  MD5 digest("abc");
  const std::string first = digest.toStr();
  EXPECT_EQ(first, digest.toStr());
  EXPECT_EQ(first, "900150983cd24fb0d6963f7d28e17f72");
}
