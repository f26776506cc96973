// LineReader: splits what a file holds into newline-terminated lines, reading the file
// descriptor in large chunks. Lines have no length limit: the buffer grows for a long line
// and shrinks back once it has been handed over. Bytes after the last newline (a line still
// being written) are kept back as the fragment; the next read that brings its newline
// completes it, so a line is always handed over whole.
//
// The reader does not own the descriptor and never seeks: it reads from wherever the
// descriptor stands, and end of file only means "nothing more for now".
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace agent {

class LineReader {
 public:
  // 64 KiB reads drain a large file markedly faster than 4 KiB ones (bench/follower_bench).
  static constexpr size_t kDefaultReadSize = 64 * 1024;

  explicit LineReader(int fd = -1, size_t readSize = kDefaultReadSize);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next complete line, its newline included; valid until the next call on the reader.
  // False when the file holds no further complete line for now: end of file, or a read
  // error (which the next call tries again).
  bool next(std::string_view& line);

  // The bytes read after the last complete line.
  std::string_view fragment() const { return {buf_.get() + begin_, end_ - begin_}; }

  // Hands the fragment over as it is: valid until the next call; the reader then holds none.
  std::string_view takeFragment();

  // Starts over on another descriptor with an empty buffer.
  void reset(int fd);

 private:
  // Reads once after the bytes held; false at end of file or on an error.
  bool fill();
  void reallocate(size_t capacity);

  int fd_;
  size_t readSize_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // start of the bytes not yet handed over
  size_t scan_ = 0;   // [begin_, scan_) holds no newline
  size_t end_ = 0;    // end of the bytes read
};

}  // namespace agent
