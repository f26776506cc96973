#include "common/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "common/backoff.h"
#include "common/delivery_tracker.h"
#include "common/logger.h"
#include "common/timefmt.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

// How long the thread sleeps with nothing due; new work and network activity wake it sooner.
constexpr auto kIdleWait = std::chrono::seconds(60);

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

struct Sender::Job {
  Job(Batch b, const SenderOptions& options)
      : batch(std::move(b)),
        bytes(batch.body.capacity()),
        backoff(options.firstBackoff, options.maxBackoff) {}
  Job() : backoff(std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)) { heartbeat = true; }

  bool heartbeat = false;
  Batch batch;  // its body lent to the transfer while posting
  size_t bytes = 0;
  Backoff backoff;
  Clock::time_point due{};                     // next attempt, while not posting
  Clock::time_point started{};                 // of the transfer under way
  bool limited = false;                        // it took the last slot of the limit
  std::unique_ptr<Client::Transfer> transfer;  // while posting
  bool done = false;                           // accepted, or a heartbeat that ended
};

Sender::Sender(std::shared_ptr<const Client> client, SenderOptions options,
               std::function<void()> onRoom, BodyPool* pool)
    : client_(std::move(client)),
      options_(options),
      onRoom_(std::move(onRoom)),
      pool_(pool),
      limit_(limitOptions(options)) {
  options_.maxTransfers = std::max<size_t>(options_.maxTransfers, 1);
  options_.maxHeldBatches = std::max<size_t>(options_.maxHeldBatches, 1);
  setRoom();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::bad_alloc();
  thread_ = std::thread([this] { run(); });
}

Sender::~Sender() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  thread_.join();
  curl_multi_cleanup(multi_);
}

void Sender::sendBatch(Batch batch) {
  held_.fetch_add(1, std::memory_order_acq_rel);
  heldBytes_.fetch_add(batch.body.capacity(), std::memory_order_acq_rel);
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    newBatches_.push_back(std::move(batch));
    // A thread not polling looks at the inbox before it next sleeps: no wake-up needed.
    wake = polling_ && !slotsFull_;
  }
  if (wake) curl_multi_wakeup(multi_);
}

void Sender::sendHeartbeat() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++newHeartbeats_;
  }
  curl_multi_wakeup(multi_);
}

void Sender::takeInbox(std::vector<std::unique_ptr<Job>>& jobs, bool& stopping) {
  std::lock_guard<std::mutex> lock(mu_);
  stopping = stopping_;
  slotsFull_ = false;
  polling_ = false;
  Clock::time_point now = Clock::now();
  for (Batch& batch : newBatches_) {
    auto job = std::make_unique<Job>(std::move(batch), options_);
    job->due = now;
    jobs.push_back(std::move(job));
  }
  newBatches_.clear();
  for (; newHeartbeats_ > 0; --newHeartbeats_) jobs.push_back(std::make_unique<Job>());
}

size_t Sender::activeBatches(const std::vector<std::unique_ptr<Job>>& jobs) const {
  return static_cast<size_t>(std::count_if(jobs.begin(), jobs.end(), [](const auto& job) {
    return !job->heartbeat && job->transfer != nullptr;
  }));
}

void Sender::start(Job& job) {
  std::string_view path = job.heartbeat ? "/v1/heartbeat" : "/v1/events";
  // The body moves to the transfer and comes back from it for a retry: no copy.
  job.started = Clock::now();
  job.transfer = job.heartbeat ? client_->prepare(path, client_->heartbeatBody())
                               : client_->prepare(path, std::move(job.batch.body), true);
  CURL* easy = job.transfer->handle();
  if (easy == nullptr || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    finished(job, CURLE_FAILED_INIT);  // no answer, so never a split
  }
}

std::unique_ptr<Sender::Job> Sender::finished(Job& job, CURLcode result) {
  Error err = client_->finish(*job.transfer, result);
  const long status = job.transfer->responseCode();
  const size_t wire = job.transfer->sentBytes();
  if (!job.heartbeat) observe(job, err ? result : CURLE_OK, err ? status : 200);
  // For a retry, or for the pool.
  if (!job.heartbeat) job.batch.body = job.transfer->takeBody();
  job.transfer.reset();
  if (job.heartbeat) {
    if (err) Logger::Write(heartbeatFailedMessage(err));
    job.done = true;
    return nullptr;
  }
  if (!err) {
    bodyLimit_.accepted(job.batch.body.size(), wire);
    bodyCap_.store(bodyLimit_.batchCap(), std::memory_order_release);
    stats_.accepted();
    done(job);
    return nullptr;
  }
  if (status == 413) return tooLarge(job, wire, err);
  retryLater(job, err);
  return nullptr;
}

void Sender::retryLater(Job& job, const Error& err) {
  std::chrono::nanoseconds pause = job.backoff.next();
  stats_.failed(err.message());
  Logger::Write(sendFailedMessage(job.batch.events, pause, err));
  job.due = Clock::now() + std::chrono::duration_cast<Clock::duration>(pause);
}

std::unique_ptr<Sender::Job> Sender::tooLarge(Job& job, size_t wire, const Error& err) {
  const size_t plain = job.batch.body.size();
  bodyLimit_.refused(plain, wire);
  bodyCap_.store(bodyLimit_.batchCap(), std::memory_order_release);
  if (canSplit(job.batch)) {
    // Its events go again at once, in halves: a failed attempt all the same.
    stats_.failed(err.message());
    Logger::Write(batchTooLargeMessage(job.batch.events, plain, wire, err));
    return split(job);
  }
  if (job.batch.events == 1 && bodyLimit_.neverFits(wire)) {
    // The server took larger bodies: this event will never fit. Its line counts as delivered.
    stats_.failed(err.message(), false);
    Logger::Write(eventDroppedMessage(job.batch.tokens.empty() ? nullptr : &job.batch.tokens[0],
                                      plain, wire, err));
    for (const DeliveryToken& t : job.batch.tokens) {
      if (t.tracker != nullptr) t.tracker->noteDropped(t);
    }
    done(job);
    return nullptr;
  }
  // The limit may be below every event: only raising it helps, and nothing is lost meanwhile.
  if (job.batch.events == 1 && !toldEventRefused_) {
    toldEventRefused_ = true;
    Logger::Write(eventRefusedMessage(plain, wire));
  }
  retryLater(job, err);
  return nullptr;
}

void Sender::observe(const Job& job, CURLcode result, long status) {
  if (result == CURLE_OK && status < 300) {
    limit_.accepted(Clock::now() - job.started, job.limited);
  } else if (result == CURLE_OPERATION_TIMEDOUT || status == 429 || status == 503) {
    limit_.overloaded();
  }
  setRoom();
}

void Sender::setRoom() {
  constexpr size_t kHeldPerTransfer = 4;
  const size_t batches = std::min(options_.maxHeldBatches, kHeldPerTransfer * limit_.limit());
  roomBatches_.store(batches, std::memory_order_release);
  const size_t bytes = batches == options_.maxHeldBatches
                           ? options_.maxHeldBytes
                           : options_.maxHeldBytes / options_.maxHeldBatches * batches;
  roomBytes_.store(bytes, std::memory_order_release);
}

void Sender::done(Job& job) {
  acknowledge(job.batch.tokens);
  if (pool_ != nullptr) pool_->give(std::move(job.batch.body));
  job.done = true;
  heldBytes_.fetch_sub(job.bytes, std::memory_order_acq_rel);
  held_.fetch_sub(1, std::memory_order_acq_rel);
  if (onRoom_) onRoom_();
}

std::unique_ptr<Sender::Job> Sender::split(Job& job) {
  auto [first, second] = splitBatch(std::move(job.batch));
  const size_t whole = job.bytes;
  job.batch = std::move(first);
  job.backoff = Backoff(options_.firstBackoff, options_.maxBackoff);
  auto rest = std::make_unique<Job>(std::move(second), options_);
  // The halves share what the whole was counted for: a split adds a held batch, not bytes.
  job.bytes = std::min(job.batch.body.capacity(), whole);
  rest->bytes = whole - job.bytes;
  held_.fetch_add(1, std::memory_order_acq_rel);
  job.due = rest->due = Clock::now();
  return rest;
}

int Sender::pollTimeoutMs(const std::vector<std::unique_ptr<Job>>& jobs) const {
  if (activeBatches(jobs) >= limit_.limit()) return static_cast<int>(kIdleWait.count() * 1000);
  Clock::time_point now = Clock::now();
  Clock::duration wait = kIdleWait;
  for (const auto& job : jobs) {
    if (!job->heartbeat && job->transfer == nullptr) wait = std::min(wait, job->due - now);
  }
  if (wait <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

void Sender::run() {
  std::vector<std::unique_ptr<Job>> jobs;  // in order of arrival: older batches go first
  for (;;) {
    bool stopping = false;
    takeInbox(jobs, stopping);
    if (stopping) break;

    Clock::time_point now = Clock::now();
    size_t active = activeBatches(jobs);
    const size_t cap = bodyLimit_.batchCap();
    for (size_t i = 0; i < jobs.size(); ++i) {
      Job& job = *jobs[i];
      if (job.transfer != nullptr || job.done) continue;
      if (job.heartbeat) {
        start(job);
      } else if (active < limit_.limit() && job.due <= now) {
        // Written before the server refused a body: cut it to what it is likely to take.
        while (job.batch.body.size() > cap && canSplit(job.batch)) {
          jobs.insert(jobs.begin() + static_cast<ptrdiff_t>(i) + 1, split(job));
        }
        start(job);
        if (job.transfer != nullptr) job.limited = ++active >= limit_.limit();
      }
    }

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto it = std::find_if(jobs.begin(), jobs.end(), [&](const auto& job) {
        return job->transfer != nullptr && job->transfer->handle() == easy;
      });
      if (it == jobs.end()) continue;
      // The second half of a split goes right after the first, before younger batches.
      if (std::unique_ptr<Job> rest = finished(**it, result)) jobs.insert(it + 1, std::move(rest));
    }
    std::erase_if(jobs, [](const auto& job) { return job->done; });

    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!newBatches_.empty() || newHeartbeats_ > 0 || stopping_) continue;
      // With every slot busy a new batch could not start: the end of a transfer wakes the
      // thread anyway, so the batch need not (one wake-up fewer per batch under load).
      slotsFull_ = activeBatches(jobs) >= limit_.limit();
      polling_ = true;
    }
    curl_multi_poll(multi_, nullptr, 0, pollTimeoutMs(jobs), nullptr);
  }
  for (auto& job : jobs) {
    if (job->transfer != nullptr) curl_multi_remove_handle(multi_, job->transfer->handle());
  }
}

}  // namespace agent
