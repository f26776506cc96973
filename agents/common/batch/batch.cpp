#include "common/batch/batch.h"

#include <algorithm>
#include <cassert>

#include "common/event/json_writer.h"

namespace agent {

bool canSplit(const Batch& batch) {
  return batch.events >= 2 && batch.spans.size() == batch.events;
}

std::pair<Batch, Batch> splitBatch(Batch batch) {
  assert(canSplit(batch));
  const size_t n = batch.spans.size();
  const size_t k = n / 2;
  const EventSpan cut = batch.spans[k - 1];
  const size_t restStart = cut.end + 1;  // past the comma after the first half's last event

  Batch first;
  first.body.reserve(cut.end + 1);
  first.body.append(batch.body, 0, cut.end);
  first.body += ']';
  first.tokens.assign(batch.tokens.begin(),
                      batch.tokens.begin() + static_cast<ptrdiff_t>(cut.tokens));
  first.spans.assign(batch.spans.begin(), batch.spans.begin() + static_cast<ptrdiff_t>(k));
  first.events = k;

  Batch second;
  second.body.reserve(batch.body.size() - restStart + 1);
  second.body += '[';
  second.body.append(batch.body, restStart);  // the closing bracket included
  second.tokens.assign(batch.tokens.begin() + static_cast<ptrdiff_t>(cut.tokens),
                       batch.tokens.end());
  second.spans.reserve(n - k);
  for (size_t i = k; i < n; ++i) {
    // A byte at p in the whole body is at p - restStart + 1 in the second one.
    second.spans.push_back({batch.spans[i].end - cut.end, batch.spans[i].tokens - cut.tokens});
  }
  second.events = n - k;
  return {std::move(first), std::move(second)};
}

BatchWriter::BatchWriter(size_t maxReserve, BodyPool* pool)
    : maxReserve_(maxReserve + maxReserve / 8), pool_(pool) {}

void BatchWriter::start() {
  // Room for a body like the last one, so that writing into it rarely moves it.
  if (pool_ != nullptr) {
    body_ = pool_->take(bodyHint_);
  } else {
    body_.reserve(bodyHint_);
  }
  tokens_.reserve(eventsHint_);
  spans_.reserve(eventsHint_);
  body_ += '[';
}

void BatchWriter::add(const Event& event) {
  if (body_.empty()) {
    start();
  } else {
    body_ += ',';
  }
  appendEventJson(body_, event);
  if (event.token.tracker != nullptr) tokens_.push_back(event.token);
  spans_.push_back({body_.size(), tokens_.size()});
}

Batch BatchWriter::take() {
  Batch batch;
  if (body_.empty()) return batch;
  body_ += ']';
  // Held until accepted, and counted by its capacity: keep little unused room.
  if (body_.capacity() - body_.size() > body_.size() / 4) body_.shrink_to_fit();
  bodyHint_ = std::min(body_.size() + body_.size() / 8, maxReserve_);
  eventsHint_ = spans_.size();
  batch.body = std::move(body_);
  batch.tokens = std::move(tokens_);
  batch.spans = std::move(spans_);
  batch.events = batch.spans.size();
  body_ = std::string();
  tokens_ = {};
  spans_ = {};
  return batch;
}

Batch BatchWriter::takeAllButLast() {
  assert(spans_.size() >= 2);
  const EventSpan before = spans_[spans_.size() - 2];
  const size_t lastTokens = spans_.back().tokens - before.tokens;
  std::string last(body_, before.end + 1);  // the last event's JSON, past its comma
  std::vector<DeliveryToken> lastTokenList(tokens_.end() - static_cast<ptrdiff_t>(lastTokens),
                                           tokens_.end());
  body_.resize(before.end);
  tokens_.resize(tokens_.size() - lastTokens);
  spans_.pop_back();
  Batch batch = take();

  start();
  body_ += last;
  tokens_.insert(tokens_.end(), lastTokenList.begin(), lastTokenList.end());
  spans_.push_back({body_.size(), tokens_.size()});
  return batch;
}

}  // namespace agent
