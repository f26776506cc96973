#include "common/send/send_schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

#include "common/base/logger.h"
#include "common/delivery/delivery_tracker.h"
#include "common/text/timefmt.h"

namespace agent {

namespace {

constexpr size_t kHeldPerTransfer = 4;
// An event refused alone past every body taken is dropped only on refusals that followed its
// back-off to the top and on (twice its longest pause: two minutes by default): a proxy that
// flaps, or reloads a raised limit, refuses for seconds.
constexpr int kRefusalsBeforeDrop = 3;
constexpr int kLongestPausesBeforeDrop = 2;
// The spacing of batch starts under a rate limit.
constexpr std::chrono::nanoseconds kFirstSpacing = std::chrono::milliseconds(250);
constexpr std::chrono::nanoseconds kMaxSpacing = std::chrono::seconds(1);
constexpr std::chrono::nanoseconds kLeastSpacing = std::chrono::milliseconds(25);

// The limit of transfers starts where a fixed one used to be, and keeps two at the least:
// one slow answer then never stops the flow.
ConcurrencyLimitOptions limitOptions(const SenderOptions& options) {
  ConcurrencyLimitOptions o;
  o.max = options.maxTransfers;
  o.min = std::min<size_t>(2, o.max);
  o.initial = std::min<size_t>(4, o.max);
  return o;
}

// A batch may hold the events of several files; each tracker takes only its own tokens.
void acknowledge(std::span<const DeliveryToken> tokens) {
  std::vector<DeliveryTracker*> trackers;
  for (const DeliveryToken& t : tokens) {
    if (t.tracker != nullptr &&
        std::find(trackers.begin(), trackers.end(), t.tracker) == trackers.end()) {
      trackers.push_back(t.tracker);
    }
  }
  for (DeliveryTracker* tracker : trackers) tracker->ack(tokens);
}

}  // namespace

std::string sendFailedMessage(size_t events, std::chrono::nanoseconds pause, const Error& err) {
  return fmt::format("send failed ({} events), retrying in {}: {}", events, formatDuration(pause),
                     err.message());
}

std::string heartbeatFailedMessage(const Error& err) {
  return fmt::format("heartbeat failed: {}", err.message());
}

std::string batchTooLargeMessage(size_t events, size_t bytes, size_t wire, const Error& err) {
  return fmt::format(
      "batch too large for the server, splitting it ({} events, {} bytes, {} on the wire): {}",
      events, bytes, wire, err.message());
}

std::string eventDroppedMessage(const DeliveryToken* token, size_t bytes, size_t wire,
                                const Error& err) {
  if (token == nullptr || token->tracker == nullptr) {
    return fmt::format("event too large for the server, dropped ({} bytes, {} on the wire): {}",
                       bytes, wire, err.message());
  }
  return fmt::format(
      "event too large for the server, dropped ({} line at offset {}, {} bytes, {} on the wire): "
      "{}",
      token->tracker->source(), token->start, bytes, wire, err.message());
}

std::string eventRefusedMessage(size_t bytes, size_t wire) {
  return fmt::format(
      "the server refuses a single event of {} bytes ({} on the wire) as too large: it is kept "
      "and retried; raise the server's limit of a request body above that",
      bytes, wire);
}

SendSchedule::Job::Job(Batch b, const SenderOptions& options)
    : batch(std::move(b)),
      bytes(batch.body.capacity()),
      backoff(options.firstBackoff, options.maxBackoff) {}

SendSchedule::Job::Job()
    : heartbeat(true), backoff(std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)) {}

SendSchedule::SendSchedule(SenderOptions options, std::function<void()> onRoom, BodyPool* pool)
    : options_(options),
      onRoom_(std::move(onRoom)),
      pool_(pool),
      limit_(limitOptions(options)),
      random_(std::random_device{}()),
      holdBackoff_(options.firstBackoff, options.maxBackoff),
      bodyCap_(bodyLimit_.batchCap()) {
  options_.maxTransfers = std::max<size_t>(options_.maxTransfers, 1);
  options_.maxHeldBatches = std::max<size_t>(options_.maxHeldBatches, 1);
  setRoom();
  publishTransfers();
}

void SendSchedule::countHanded(size_t bytes) {
  held_.fetch_add(1, std::memory_order_acq_rel);
  heldBytes_.fetch_add(bytes, std::memory_order_acq_rel);
}

void SendSchedule::addBatch(Batch batch, Clock::time_point now) {
  auto job = std::make_unique<Job>(std::move(batch), options_);
  job->due = now;
  jobs_.push_back(std::move(job));
}

void SendSchedule::addHeartbeat() {
  jobs_.push_back(std::make_unique<Job>());
}

std::vector<SendSchedule::Job*> SendSchedule::startNow(Clock::time_point now) {
  std::vector<Job*> out;
  const size_t cap = bodyLimit_.batchCap();
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    Job& job = **it;
    if (job.posting || job.done) continue;
    if (job.heartbeat) {
      job.posting = true;
      out.push_back(&job);
      continue;
    }
    if (postingBatches_ >= limit_.limit() || job.due > now || gate() > now) continue;
    // Written before the server refused a body: cut it to what it is likely to take. The
    // halves go right after it, so the loop comes to them next.
    while (job.batch.body.size() > cap && canSplit(job.batch)) {
      const auto at = it - jobs_.begin();
      split(it, now);
      it = jobs_.begin() + at;
    }
    job.posting = true;
    job.started = now;
    lastStart_ = now;
    job.limited = ++postingBatches_ >= limit_.limit();
    out.push_back(&job);
  }
  publishTransfers();
  return out;
}

void SendSchedule::finished(Job& job, const Answer& answer, Clock::time_point now) {
  job.posting = false;
  if (job.heartbeat) {
    // A run of failed heartbeats is logged as one of failed sends is, apart from it.
    if (answer.err) {
      heartbeatLog_.failed(now, heartbeatFailedMessage(answer.err), answer.err.message());
      stats_.heartbeatFailed(answer.err.message());
    } else {
      heartbeatLog_.accepted(now);
      stats_.heartbeatAccepted();
    }
    job.done = true;
  } else {
    --postingBatches_;
    if (!answer.err) {
      limit_.accepted(now - job.started, job.limited, now);
      setRoom();
      accepted(job, answer, now);
    } else {
      const bool askedForLess = answer.status == 429 || answer.status == 503;
      if (answer.timedOut || askedForLess) {
        limit_.overloaded();
        setRoom();  // less room at once: the batches held are bounded by the new limit
      }
      if (askedForLess) {
        holdAll(job, answer, now);
      } else if (answer.status == 413) {
        auto it = std::find_if(jobs_.begin(), jobs_.end(),
                               [&](const auto& j) { return j.get() == &job; });
        tooLarge(job, it, answer, now);
      } else {
        retryLater(job, answer.err, now);
      }
    }
  }
  std::erase_if(jobs_, [](const auto& j) { return j->done; });
  publishTransfers();
}

void SendSchedule::accepted(Job& job, const Answer& answer, Clock::time_point now) {
  failureLog_.accepted(now);
  holdBackoff_.reset();
  acceptedSinceRefusal_ = true;
  spacing_ -= spacing_ / 64;
  if (spacing_ < kLeastSpacing) spacing_ = std::chrono::nanoseconds(0);
  bodyLimit_.accepted(job.batch.body.size(), answer.sentBytes, now);
  setCap();
  stats_.accepted();
  done(job);
}

void SendSchedule::tooLarge(Job& job, std::vector<std::unique_ptr<Job>>::iterator at,
                            const Answer& answer, Clock::time_point now) {
  const size_t plain = job.batch.body.size();
  const size_t wire = answer.sentBytes;
  bodyLimit_.refused(plain, wire, job.batch.events, now);
  setCap();
  if (canSplit(job.batch)) {
    // Its events go again at once, in halves: a failed attempt all the same.
    stats_.failed(answer.err.message());
    Logger::Write(batchTooLargeMessage(job.batch.events, plain, wire, answer.err));
    split(at, now);
    return;
  }
  const bool pastLimit = job.batch.events == 1 && bodyLimit_.neverFits(wire);
  if (!pastLimit) {
    job.refusedPastLimit = 0;
  } else if (job.refusedPastLimit++ == 0) {
    job.firstRefusedPastLimit = now;
  }
  if (job.refusedPastLimit >= kRefusalsBeforeDrop &&
      now - job.firstRefusedPastLimit >= kLongestPausesBeforeDrop * options_.maxBackoff) {
    // The server took larger bodies, and refused this one for minutes: it will never fit. Its
    // line counts as delivered.
    stats_.failed(answer.err.message(), false);
    Logger::Write(eventDroppedMessage(job.batch.tokens.empty() ? nullptr : &job.batch.tokens[0],
                                      plain, wire, answer.err));
    for (const DeliveryToken& t : job.batch.tokens) {
      if (t.tracker != nullptr) t.tracker->noteDropped(t);
    }
    done(job);
    return;
  }
  // The limit may be below every event: only raising it helps, and nothing is lost meanwhile.
  if (job.batch.events == 1 && !pastLimit && !toldEventRefused_) {
    toldEventRefused_ = true;
    Logger::Write(eventRefusedMessage(plain, wire));
  }
  retryLater(job, answer.err, now);
}

void SendSchedule::holdAll(Job& job, const Answer& answer, Clock::time_point now) {
  if (acceptedSinceRefusal_) {
    // Taken and refused by turns: a rate limit. Start batches further apart.
    spacing_ = spacing_ == std::chrono::nanoseconds(0) ? kFirstSpacing
                                                       : std::min(spacing_ * 2, kMaxSpacing);
    acceptedSinceRefusal_ = false;
  }
  if (holdUntil_ <= now) {
    std::chrono::nanoseconds pause;
    if (answer.retryAfter) {
      const std::chrono::nanoseconds asked = std::clamp<std::chrono::nanoseconds>(
          *answer.retryAfter, options_.firstBackoff, options_.maxBackoff);
      pause = spreadAbove(asked, fraction());
    } else {
      pause = holdBackoff_.next(fraction());
    }
    holdUntil_ = now + std::chrono::duration_cast<Clock::duration>(pause);
  }
  // Refused by the same server within the hold: it waits with the others.
  const std::chrono::nanoseconds pause = holdUntil_ - now;
  stats_.failed(answer.err.message());
  failureLog_.failed(now, sendFailedMessage(job.batch.events, pause, answer.err),
                     answer.err.message());
  job.due = holdUntil_;
}

double SendSchedule::fraction() {
  if (options_.jitter) return options_.jitter();
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_);
}

SendSchedule::Clock::time_point SendSchedule::gate() const {
  const Clock::time_point spaced =
      lastStart_ + std::chrono::duration_cast<Clock::duration>(spacing_);
  return spacing_ > std::chrono::nanoseconds(0) ? std::max(holdUntil_, spaced) : holdUntil_;
}

void SendSchedule::retryLater(Job& job, const Error& err, Clock::time_point now) {
  std::chrono::nanoseconds pause = job.backoff.next(fraction());
  stats_.failed(err.message());
  failureLog_.failed(now, sendFailedMessage(job.batch.events, pause, err), err.message());
  job.due = now + std::chrono::duration_cast<Clock::duration>(pause);
}

void SendSchedule::split(std::vector<std::unique_ptr<Job>>::iterator at, Clock::time_point now) {
  Job& job = **at;
  auto [first, second] = splitBatch(std::move(job.batch));
  const size_t whole = job.bytes;
  job.batch = std::move(first);
  job.backoff = Backoff(options_.firstBackoff, options_.maxBackoff);
  auto rest = std::make_unique<Job>(std::move(second), options_);
  // The halves share what the whole was counted for: a split adds a held batch, not bytes.
  job.bytes = std::min(job.batch.body.capacity(), whole);
  rest->bytes = whole - job.bytes;
  held_.fetch_add(1, std::memory_order_acq_rel);
  job.due = rest->due = now;
  jobs_.insert(at + 1, std::move(rest));
}

void SendSchedule::done(Job& job) {
  acknowledge(job.batch.tokens);
  if (pool_ != nullptr) pool_->give(std::move(job.batch.body));
  job.done = true;
  heldBytes_.fetch_sub(job.bytes, std::memory_order_acq_rel);
  held_.fetch_sub(1, std::memory_order_acq_rel);
  if (onRoom_) onRoom_();
}

std::optional<SendSchedule::Clock::time_point> SendSchedule::nextDue() const {
  if (slotsFull()) return std::nullopt;
  std::optional<Clock::time_point> next;
  for (const auto& job : jobs_) {
    if (job->heartbeat || job->posting || job->done) continue;
    if (!next || job->due < *next) next = job->due;
  }
  if (next) next = std::max(*next, gate());
  return next;
}

void SendSchedule::setRoom() {
  const size_t batches = std::min(options_.maxHeldBatches, kHeldPerTransfer * limit_.limit());
  roomBatches_.store(batches, std::memory_order_release);
  const size_t bytes = batches == options_.maxHeldBatches
                           ? options_.maxHeldBytes
                           : options_.maxHeldBytes / options_.maxHeldBatches * batches;
  roomBytes_.store(bytes, std::memory_order_release);
}

void SendSchedule::setCap() {
  bodyCap_.store(bodyLimit_.batchCap(), std::memory_order_release);
}

void SendSchedule::publishTransfers() {
  if (limit_.limit() == publishedLimit_ && postingBatches_ == publishedPosting_) return;
  publishedLimit_ = limit_.limit();
  publishedPosting_ = postingBatches_;
  stats_.setTransfers(publishedLimit_, publishedPosting_);
}

}  // namespace agent
