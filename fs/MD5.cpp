/*
 * Computes an MD5 digest by cutting the message into 64-byte blocks and mixing each into four
 * 32-bit words. The constructor feeds the whole message through init, which leaves an incomplete
 * last block in buffer_. getDigest then sends the padding and the message length through the same
 * init, and toStr writes the result as text. encode and decode fix the byte order, so the digest
 * does not depend on the host's.
 */
#include "fs/MD5.h"

#include <cstring>

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Shift amounts of the four rounds, four per round.
constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, since shifting by 32 bits is undefined; kShift holds 4 to 23.
inline uint32_t rotateLeft(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// The 63 elements not listed are zero. getDigest takes at most 64 bytes from here.
const unsigned char MD5::PADDING[64] = {0x80};
const char MD5::HEX_NUMBERS[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

MD5::MD5(const std::string& message)
    : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, count_{0, 0}, buffer_{}, digest_{} {
  init(reinterpret_cast<const unsigned char*>(message.data()), message.size());
}

// Appends input to the running digest; it does not reset anything, which is why getDigest can call
// it twice more.
void MD5::init(const unsigned char* input, size_t length) {
  // The bit count divided by 8, modulo 64, is the number of bytes waiting in buffer_.
  size_t index = (count_[0] >> 3) & 63;
  const uint64_t bits = static_cast<uint64_t>(length) << 3;
  const uint32_t low = static_cast<uint32_t>(bits);
  count_[0] += low;
  // A sum smaller than its addend has wrapped: 0xfffffff8 + 16 leaves 8, so 1 is carried into the
  // high word.
  if (count_[0] < low) ++count_[1];
  count_[1] += static_cast<uint32_t>(bits >> 32);

  const size_t partLength = 64 - index;
  size_t i = 0;
  if (length >= partLength) {
    std::memcpy(&buffer_[index], input, partLength);
    transform(buffer_);
    // For 150 bytes and an empty buffer, the block at 0 goes through buffer_, the one at 64
    // straight from input, and the last 22 bytes are kept.
    for (i = partLength; i + 63 < length; i += 64) transform(&input[i]);
    index = 0;
  }
  if (length > i) std::memcpy(&buffer_[index], &input[i], length - i);
}

const unsigned char* MD5::getDigest() {
  uint32_t savedState[4];
  uint32_t savedCount[2];
  std::memcpy(savedState, state_, sizeof state_);
  std::memcpy(savedCount, count_, sizeof count_);

  unsigned char bits[8];
  // The length is captured before padding, because init counts the padding bytes too.
  encode(count_, bits, 8);
  const size_t index = (count_[0] >> 3) & 63;
  // Padding stops 8 bytes short of a block end to leave room for the length: 3 message bytes take
  // 53, while 60 take 60 and spill into a second block.
  const size_t padLength = index < 56 ? 56 - index : 120 - index;
  init(PADDING, padLength);
  init(bits, 8);
  encode(state_, digest_, 16);

  std::memcpy(state_, savedState, sizeof state_);
  std::memcpy(count_, savedCount, sizeof count_);
  return digest_;
}

std::string MD5::toStr() {
  const unsigned char* digest = getDigest();
  std::string text;
  text.reserve(32);
  for (size_t i = 0; i < 16; ++i) {
    text.push_back(HEX_NUMBERS[digest[i] >> 4]);
    text.push_back(HEX_NUMBERS[digest[i] & 0x0f]);
  }
  return text;
}

void MD5::transform(const unsigned char block[64]) {
  uint32_t x[16];
  decode(block, x, 64);
  uint32_t a = state_[0];
  uint32_t b = state_[1];
  uint32_t c = state_[2];
  uint32_t d = state_[3];
  for (unsigned step = 0; step < 64; ++step) {
    const unsigned round = step / 16;
    uint32_t f = 0;
    unsigned word = 0;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        word = step;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        // Each round uses all 16 words once in its own order; here steps 16 and 17 pick words 1
        // and 6.
        word = (5 * step + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        word = (3 * step + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        word = (7 * step) % 16;
        break;
    }
    // These unsigned additions wrap modulo 2^32, as the algorithm requires.
    const uint32_t rotated = rotateLeft(a + f + kSine[step] + x[word], kShift[round][step % 4]);
    // The order matters: each variable is copied on before it is overwritten, and b changes last.
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

// Writes the lowest byte first, so 0x67452301 becomes 01 23 45 67. length counts bytes and must be
// a multiple of 4.
void MD5::encode(const uint32_t* input, unsigned char* output, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    output[j] = static_cast<unsigned char>(input[i] & 0xff);
    output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
    output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
    output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
  }
}

void MD5::decode(const unsigned char* input, uint32_t* output, size_t length) {
  for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
    // The casts come before the shifts, since a byte promoted to int could overflow when shifted
    // by 24.
    output[i] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                (static_cast<uint32_t>(input[j + 2]) << 16) | (static_cast<uint32_t>(input[j + 3]) << 24);
  }
}
