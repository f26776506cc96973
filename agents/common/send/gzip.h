// Gzip: a request body compressed whole, in one call, as one gzip member (libdeflate).
//
// Thread-safe: each call takes a compressor of its own from a small pool, so concurrent
// callers never share one and a steady caller never allocates one again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

struct libdeflate_compressor;

namespace agent {

class Gzip {
 public:
  static constexpr int kMinLevel = 1;
  static constexpr int kMaxLevel = 12;

  // The level must lie within kMinLevel..kMaxLevel.
  static Result<std::unique_ptr<Gzip>> New(int level);
  ~Gzip();
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // Replaces out's content with the gzip member of `in`.
  Error compress(std::string_view in, std::string& out) const;

 private:
  struct Slot;
  explicit Gzip(int level);

  int level_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Slot>> idle_;
};

}  // namespace agent
