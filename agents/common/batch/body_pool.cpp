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
