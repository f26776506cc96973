/*
 * Adds files to the chain, answers questions by walking it, and lets finished files go. Both ways
 * of joining draw on one counter, so after an insert in the middle the numbers no longer rise with
 * position.
 */
#include "common/follow/held_chain.h"

#include <algorithm>

namespace agent {

HeldFile& HeldChain::append() {
  files_.push_back(std::make_unique<HeldFile>());
  files_.back()->fileNumber = nextNumber_++;
  return *files_.back();
}

HeldFile& HeldChain::insertAfter(size_t index) {
  // `index` must name a held file; for the last one this inserts at end().
  auto at = files_.insert(files_.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                          std::make_unique<HeldFile>());
  (*at)->fileNumber = nextNumber_++;
  return **at;
}

bool HeldChain::reads(FileKey key) const {
  const auto all = files();
  return std::any_of(all.begin(), all.end(),
                     [&](const HeldFile& f) { return !f.closed && f.id.key() == key; });
}

bool HeldChain::holds(FileKey key) const {
  const auto all = files();
  return std::any_of(all.begin(), all.end(), [&](const HeldFile& f) { return f.id.key() == key; });
}

size_t HeldChain::openCount() const {
  const auto all = files();
  return static_cast<size_t>(
      std::count_if(all.begin(), all.end(), [](const HeldFile& f) { return f.open(); }));
}

int64_t HeldChain::acceptedOffset(size_t index, const DeliveryTracker& tracker) const {
  const HeldFile& file = *files_[index];
  // Oldest pending line at 300, offset 500: gives 300; with none pending, 500.
  return tracker.oldestPending(file.fileNumber).value_or(file.offset);
}

void HeldChain::dropAccepted(const DeliveryTracker& tracker) {
  // Not `i < size() - 1`, which would wrap around on an empty chain.
  for (size_t i = 0; i + 1 < files_.size();) {
    if (files_[i]->closed && tracker.pending(files_[i]->fileNumber) == 0) {
      // The next file slides into place i, so i stays.
      files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace agent
