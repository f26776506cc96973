#include "common/send/gzip.h"

#include <libdeflate.h>

#include <fmt/format.h>

namespace agent {

namespace {
// Idle compressors kept: one per sender thread is the usual need.
constexpr size_t kMaxIdle = 4;
}  // namespace

// A compressor and the room it writes into; the room is kept so that it is not faulted in
// again for every body.
struct Gzip::Slot {
  explicit Slot(libdeflate_compressor* c) : compressor(c) {}
  ~Slot() { libdeflate_free_compressor(compressor); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  libdeflate_compressor* compressor;
  std::string room;
};

Result<std::unique_ptr<Gzip>> Gzip::New(int level) {
  if (level < kMinLevel || level > kMaxLevel) {
    return {nullptr, Error::New(fmt::format("gzip level {} is not between {} and {}", level,
                                            kMinLevel, kMaxLevel))};
  }
  return {std::unique_ptr<Gzip>(new Gzip(level)), {}};
}

Gzip::Gzip(int level) : level_(level) {}

Gzip::~Gzip() = default;

Error Gzip::compress(std::string_view in, std::string& out) const {
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (slot == nullptr) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level_);
    if (c == nullptr) return Error::New("gzip: out of memory");
    slot = std::make_unique<Slot>(c);
  }
  const size_t bound = libdeflate_gzip_compress_bound(slot->compressor, in.size());
  if (slot->room.size() < bound) slot->room.resize(bound);
  const size_t n = libdeflate_gzip_compress(slot->compressor, in.data(), in.size(),
                                            slot->room.data(), slot->room.size());
  Error err;
  if (n == 0) {
    err = Error::New("gzip: compressed body larger than its bound");
  } else {
    out.assign(slot->room.data(), n);
  }
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(slot));
  return err;
}

}  // namespace agent
