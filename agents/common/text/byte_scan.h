// Eight bytes at a time: loads that do not depend on the machine's byte order, and tests
// on all eight bytes of a word at once (SWAR). The parsers and the JSON writer scan every
// line with these.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace agent {

inline constexpr uint64_t kByteOnes = 0x0101010101010101;
inline constexpr uint64_t kByteHighBits = 0x8080808080808080;

// The eight bytes at p with the first in the lowest bits, so that bit positions found by
// std::countr_zero and std::countl_zero count bytes from p.
inline uint64_t load8Low(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The eight bytes at p with the first in the highest bits: words compare as the bytes do.
inline uint64_t load8High(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// The four bytes at p with the first in the lowest bits.
inline uint32_t load4Low(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// The four bytes at p with the first in the highest bits.
inline uint32_t load4High(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

// The high bit of exactly those bytes of v that equal c.
inline uint64_t bytesEqual(uint64_t v, unsigned char c) {
  uint64_t x = v ^ (kByteOnes * c);
  return ~(((x & ~kByteHighBits) + ~kByteHighBits) | x) & kByteHighBits;
}

// The high bit of each zero byte of x, and perhaps of a 0x01 byte above one: exact as to
// whether there is any zero byte, not as to where (cheaper than bytesEqual(x, 0)).
inline uint64_t zeroBytes(uint64_t x) {
  return (x - kByteOnes) & ~x & kByteHighBits;
}

}  // namespace agent
