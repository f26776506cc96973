#include "common/send/sender.h"

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

#include "common/send/retry_after.h"

namespace agent {

namespace {

// How long the thread sleeps with nothing due; new work and network activity wake it sooner.
constexpr auto kIdleWait = std::chrono::seconds(60);

}  // namespace

Sender::Sender(std::shared_ptr<const Client> client, SenderOptions options,
               std::function<void()> onRoom, BodyPool* pool)
    : client_(std::move(client)), schedule_(options, std::move(onRoom), pool) {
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
  schedule_.countHanded(batch.body.capacity());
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

bool Sender::takeInbox() {
  std::lock_guard<std::mutex> lock(mu_);
  slotsFull_ = false;
  polling_ = false;
  const Clock::time_point now = Clock::now();
  for (Batch& batch : newBatches_) schedule_.addBatch(std::move(batch), now);
  newBatches_.clear();
  for (; newHeartbeats_ > 0; --newHeartbeats_) schedule_.addHeartbeat();
  return !stopping_;
}

void Sender::start(SendSchedule::Job& job) {
  // The body moves to the transfer and comes back from it for a retry: no copy.
  running_.push_back({&job, job.heartbeat ? client_->prepareHeartbeat()
                                          : client_->prepareEvents(std::move(job.batch.body))});
  CURL* easy = running_.back().transfer->handle();
  if (easy == nullptr || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    finish(running_.end() - 1, CURLE_FAILED_INIT);  // no answer, so never a split
  }
}

void Sender::finish(std::vector<Running>::iterator running, CURLcode result) {
  SendSchedule::Job& job = *running->job;
  Client::Transfer& t = *running->transfer;
  SendSchedule::Answer answer;
  answer.err = client_->finish(t, result);
  answer.status = answer.err ? t.responseCode() : 200;
  answer.timedOut = result == CURLE_OPERATION_TIMEDOUT;
  answer.sentBytes = t.sentBytes();
  if ((answer.status == 429 || answer.status == 503) && !t.retryAfter().empty()) {
    answer.retryAfter = parseRetryAfter(t.retryAfter(), std::chrono::system_clock::now());
  }
  if (!job.heartbeat) job.batch.body = t.takeBody();  // for a retry, or for the pool
  running_.erase(running);
  schedule_.finished(job, answer, Clock::now());
}

int Sender::pollTimeoutMs() const {
  const std::optional<Clock::time_point> due = schedule_.nextDue();
  if (!due) return static_cast<int>(kIdleWait.count() * 1000);
  const Clock::duration wait = std::min<Clock::duration>(*due - Clock::now(), kIdleWait);
  if (wait <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

void Sender::run() {
  for (;;) {
    if (!takeInbox()) break;
    for (SendSchedule::Job* job : schedule_.startNow(Clock::now())) start(*job);

    int active = 0;
    curl_multi_perform(multi_, &active);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi_, easy);
      auto it = std::find_if(running_.begin(), running_.end(),
                             [&](const Running& r) { return r.transfer->handle() == easy; });
      if (it != running_.end()) finish(it, result);
    }

    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!newBatches_.empty() || newHeartbeats_ > 0 || stopping_) continue;
      // With every slot busy a new batch could not start: the end of a transfer wakes the
      // thread anyway, so the batch need not (one wake-up fewer per batch under load).
      slotsFull_ = schedule_.slotsFull();
      polling_ = true;
    }
    curl_multi_poll(multi_, nullptr, 0, pollTimeoutMs(), nullptr);
  }
  for (Running& r : running_) curl_multi_remove_handle(multi_, r.transfer->handle());
}

}  // namespace agent
