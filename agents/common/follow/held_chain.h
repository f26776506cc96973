// HeldChain: the files a follower holds, in the order they were rotated in: the oldest
// first, the file now under the name last. Each file gets the delivery tracker's number for
// it as it joins.
//
// - Files join only at the end, or right after a given one (a truncated file's new content
//   goes right after its old content), so an index stays valid while the chain is walked,
//   and so does a reference: each file keeps its place in memory.
// - A file leaves only by dropAccepted: closed, and every event made from it accepted. The
//   last file never leaves: it is where the next lines come from.
// - What a restart needs of it: the oldest file with where its events were accepted to, and
//   the same for each file after it (acceptedOffset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>

#include "common/delivery/delivery_tracker.h"
#include "common/follow/file_identity.h"
#include "common/follow/held_file.h"

namespace agent {

class HeldChain {
 public:
  // A new file with the next number, at the end or right after the file at `index`.
  HeldFile& append();
  HeldFile& insertAfter(size_t index);

  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  HeldFile& operator[](size_t index) { return *files_[index]; }
  const HeldFile& operator[](size_t index) const { return *files_[index]; }
  HeldFile& front() { return *files_.front(); }
  const HeldFile& front() const { return *files_.front(); }
  HeldFile& back() { return *files_.back(); }
  const HeldFile& back() const { return *files_.back(); }

  // The files in order, as references (not a ranges view: clang 14 cannot compile
  // libstdc++ 12's).
  template <typename Base, typename File>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = HeldFile;
    using difference_type = std::ptrdiff_t;
    using pointer = File*;
    using reference = File&;

    Iterator() = default;
    explicit Iterator(Base at) : at_(at) {}
    File& operator*() const { return **at_; }
    File* operator->() const { return at_->get(); }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    Base at_{};
  };
  template <typename It>
  struct Files {
    It first;
    It last;
    It begin() const { return first; }
    It end() const { return last; }
  };
  using FileIterator = Iterator<std::deque<std::unique_ptr<HeldFile>>::iterator, HeldFile>;
  using ConstFileIterator =
      Iterator<std::deque<std::unique_ptr<HeldFile>>::const_iterator, const HeldFile>;
  Files<FileIterator> files() { return {FileIterator(files_.begin()), FileIterator(files_.end())}; }
  Files<ConstFileIterator> files() const {
    return {ConstFileIterator(files_.begin()), ConstFileIterator(files_.end())};
  }

  // Whether a file not yet closed is that file: it is being read, or waits to be opened.
  bool reads(FileKey key) const;
  // Whether any file of the chain, closed or not, is that file.
  bool holds(FileKey key) const;
  // The files with an open descriptor.
  size_t openCount() const;

  // Where the events of the file at `index` were accepted to: the start of its oldest line
  // whose event is not accepted yet, or what was read of it.
  int64_t acceptedOffset(size_t index, const DeliveryTracker& tracker) const;

  // Lets go of the closed files whose events were all accepted, but never the last file.
  void dropAccepted(const DeliveryTracker& tracker);

 private:
  std::deque<std::unique_ptr<HeldFile>> files_;
  uint64_t nextNumber_ = 0;
};

}  // namespace agent
