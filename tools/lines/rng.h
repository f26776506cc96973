// xorshift64*: a fast generator that gives the same sequence on every platform, so the
// lines made from a seed are the same bytes in every run of every build.
#pragma once

#include <cstdint>

namespace agent::lines {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1Du;
  }
  // Uniform enough below n for making lines; n > 0.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) % n); }

 private:
  uint64_t s_;
};

}  // namespace agent::lines
