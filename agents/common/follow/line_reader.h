// LineReader: splits what a file holds into newline-terminated lines, reading the file
// descriptor in large chunks. Bytes after the last newline (a line still being written)
// are kept back as the fragment; the next read that brings its newline completes it, so
// a line is always handed over whole.
//
// Lines are bounded: once a line's text (its newline not counted) has more than
// maxLineBytes, its bytes are dropped as they are read, and when its end arrives the reader
// reports one overlong line with its full length instead of the line. So the buffer never
// holds much more than maxLineBytes, whatever the file holds.
//
// A run of NUL bytes, of any length, ends the line before it (handed over without a
// newline) and is reported as one NulRun with its length; the line after it starts at its
// first other byte. A power cut leaves zeros where a file's last writes were, from a sector
// or block boundary to the file's end, so a run may be a single byte (the lost sector held
// only a record's newline) and often follows a record cut short; the writer then appends
// after the zeros. Neither log ever writes a raw NUL (EVE escapes it, filter log records are
// text), so every NUL is damage, and ending the line there is what keeps the next record
// whole. The run's bytes are never held, however long it is. NULs are looked for once per
// read, over the bytes it brought, so lines without them cost no more than the newline scan.
//
// The reader does not own the descriptor: it reads from wherever the descriptor stands, and
// end of file only means "nothing more for now". Its buffer is taken at the first read, not
// before. A check, when given, is asked after each read that brought bytes whether the file
// is still the one read (not truncated or rewritten under the descriptor); when it is not,
// the reader gives the bytes back (its only seek), and next() gives None with
// readRefused(), so the caller decides where the file's old content goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace agent {

class LineReader {
 public:
  // 64 KiB reads drain a large file markedly faster than 4 KiB ones (bench/follower_bench).
  static constexpr size_t kDefaultReadSize = 64 * 1024;

  // What next() and takeFragment() found.
  enum class Found {
    None,      // no further complete line for now: end of file, or a read error
    Line,      // `line` holds the next line, its newline included (none when a NUL ends it)
    Overlong,  // a line longer than maxLineBytes was dropped: skippedBytes() long
    NulRun,    // a run of NUL bytes was passed over: skippedBytes() long
  };

  LineReader(int fd, size_t readSize, size_t maxLineBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line; valid until the next call on the reader. A read error ends it as end
  // of file does, and the next call tries again.
  Found next(std::string_view& line);

  // The length of the overlong line (its newline included, when it had one) or of the NUL
  // run just reported.
  int64_t skippedBytes() const { return skipped_; }

  // The bytes held after the last complete line, dropped ones of an overlong line or a NUL
  // run included.
  int64_t fragmentBytes() const { return static_cast<int64_t>(end_ - begin_) + dropped_ + run_; }

  // After next() gave None: ends the fragment as it is (its newline will never come): Line
  // with its bytes, Overlong when it was too long to keep, NulRun when the file ends in
  // one; None when there is none. The reader then holds nothing.
  Found takeFragment(std::string_view& line);

  // From here on, drops bytes up to the end of the line (its newline, or a NUL), reported
  // as one overlong line: for a start inside a line whose beginning was not read.
  void dropToNewline() { dropping_ = true; }

  // Starts over on another descriptor with an empty buffer.
  void reset(int fd);

  // Gives back the read buffer, keeping only the fragment: a reader at the end of its file
  // costs no more than what it holds. The next read takes a buffer again.
  void release();

  // Bytes read from descriptors since construction: a change means the file grew.
  uint64_t bytesRead() const { return bytesRead_; }

  // See above; called with the bytes just read already counted in fragmentBytes().
  void checkReads(std::function<bool()> stillSameFile) { check_ = std::move(stillSameFile); }
  // The last read was given back: the file changed under it. Cleared by the next read.
  bool readRefused() const { return refused_; }

 private:
  // Reads once after the bytes held; false at end of file or on an error.
  bool fill();
  void reallocate(size_t capacity);
  // Drops what is held of the overlong line.
  void drop();
  // Ends the line held up to `stop`, `newline` of its bytes its newline.
  Found endLine(size_t stop, size_t newline, std::string_view& line);
  // The first NUL in [from, end_), or end_.
  size_t findNul(size_t from) const;
  // Passes over the NULs held from begin_; true when a byte of another kind ended the run.
  bool passNuls();

  int fd_;
  size_t readSize_;
  size_t maxLine_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t begin_ = 0;       // start of the bytes not yet handed over
  size_t scan_ = 0;        // [begin_, scan_) holds no newline
  size_t nul_ = 0;         // [begin_, nul_) holds no NUL; nul_ is end_ or a NUL
  size_t end_ = 0;         // end of the bytes read
  bool dropping_ = false;  // inside an overlong line
  int64_t dropped_ = 0;    // its bytes dropped so far
  bool inRun_ = false;     // inside a NUL run
  int64_t run_ = 0;        // its bytes passed over so far
  int64_t skipped_ = 0;
  uint64_t bytesRead_ = 0;
  std::function<bool()> check_;
  bool refused_ = false;
};

}  // namespace agent
