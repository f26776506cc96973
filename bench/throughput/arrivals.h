// Follows the sink's JSON Lines output as it grows and notes which sequence numbers
// [0, expected) have arrived (the number after "bseq", see tools/lines/numbering.h): how
// many events, how many distinct, duplicated, missing or without a number; optionally the
// time each number was first seen. Reads only what was added since the last look.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent::bench {

class Arrivals {
 public:
  using Clock = std::chrono::steady_clock;

  Arrivals(std::string path, int64_t expected);

  // Notes, for each number, the time of the first refresh that found it.
  void noteTimes();
  // Unset (Clock::time_point{}) for numbers not seen; empty without noteTimes().
  const std::vector<Clock::time_point>& firstSeen() const { return firstSeen_; }

  void refresh();

  bool complete() const { return distinct_ == expected_; }
  int64_t events() const { return events_; }
  int64_t duplicates() const { return events_ - distinct_ - unnumbered_; }
  int64_t missing() const { return expected_ - distinct_; }
  int64_t unnumbered() const { return unnumbered_; }

 private:
  void line(std::string_view text);

  std::string path_;
  int64_t expected_;
  std::vector<bool> seen_;
  int64_t offset_ = 0;
  std::string partial_;
  int64_t events_ = 0;
  int64_t distinct_ = 0;
  int64_t unnumbered_ = 0;
  std::vector<Clock::time_point> firstSeen_;
  Clock::time_point now_{};
  std::vector<char> buf_;
};

}  // namespace agent::bench
