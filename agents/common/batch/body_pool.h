// BodyPool: batch bodies handed back once the server has accepted them, kept for the next
// batches to be written into.
//
// A body of a full batch is some tens of kilobytes. Freed and allocated again for every
// batch, it goes back to the allocator, which may return its pages to the system, and
// the next body faults them in again, zero-filled; a kept body is written into as it is.
// The pool keeps at most `maxBodies` bodies of at most `maxBytes` capacity each (a
// one-off large body is let go), so it holds little more than the bodies in flight did.
//
// Thread-safe: the sender's thread gives, the batcher's loop takes.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace agent {

class BodyPool {
 public:
  BodyPool(size_t maxBodies, size_t maxBytes);
  BodyPool(const BodyPool&) = delete;
  BodyPool& operator=(const BodyPool&) = delete;

  // An empty body with room for at least `bytes` (a kept one when there is one).
  std::string take(size_t bytes);

  // Keeps the body for a later take, or frees it when the pool is full or it is too large.
  void give(std::string body);

  size_t kept() const;

 private:
  const size_t maxBodies_;
  const size_t maxBytes_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
};

}  // namespace agent
