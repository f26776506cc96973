#include "common/batch/body_pool.h"

#include <utility>

namespace agent {

BodyPool::BodyPool(size_t maxBodies, size_t maxBytes) : maxBodies_(maxBodies), maxBytes_(maxBytes) {
  bodies_.reserve(maxBodies_);
}

std::string BodyPool::take(size_t bytes) {
  std::string body;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!bodies_.empty()) {
      body = std::move(bodies_.back());
      bodies_.pop_back();
    }
  }
  body.clear();
  // Growing a string at least doubles its room: a kept body too small for the next batch
  // would end it with half its room unused, cut by a copy of the whole. A new one is
  // given exactly the room asked for.
  if (body.capacity() < bytes) std::string().swap(body);
  body.reserve(bytes);
  return body;
}

void BodyPool::give(std::string body) {
  if (body.capacity() > maxBytes_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (bodies_.size() < maxBodies_) bodies_.push_back(std::move(body));
}

size_t BodyPool::kept() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bodies_.size();
}

}  // namespace agent
