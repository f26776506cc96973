// LineReader on a table of contents: lines, fragments, lines at and around maxLineBytes, a
// carriage return, NUL runs of every length and where they fall. Each content is read whole
// and split in two at every byte, with read sizes from one byte up: what the reader reports
// must not depend on how the bytes arrived, and what it reports plus what it holds must
// always account for every byte (the follower's offsets and truncation check rest on that).

#include "common/follow/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace agent {
namespace {

using namespace std::string_literals;
using Steps = std::vector<std::string>;

// A file written through one descriptor and read through another: at its end a read gives
// "nothing for now", as a log's does.
class GrowingFile {
 public:
  GrowingFile()
      : writer_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
        reader_(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(writer_, 0);
    EXPECT_GE(reader_, 0);
  }
  ~GrowingFile() {
    ::close(writer_);
    ::close(reader_);
  }
  int readEnd() const { return reader_; }
  void write(std::string_view bytes) const {
    ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  testing::TempDir dir_;
  std::string path_ = dir_.file("log");
  int writer_;
  int reader_;
};

// Reads `content` arriving in two writes, split at `split`, through a reader as the follower
// drives it (the buffer released whenever nothing is left to read), then takes the fragment.
// Each report is one step: "line <text>", "overlong <n>" or "nul <n>", and for the fragment
// "end line <text>", "end overlong <n>", "end nul <n>" or nothing.
Steps readAll(const std::string& content, size_t split, size_t readSize, size_t maxLine,
              bool startDropping) {
  GrowingFile file;
  LineReader reader(file.readEnd(), readSize, maxLine);
  if (startDropping) reader.dropToNewline();
  Steps steps;
  int64_t accounted = 0;  // bytes of the lines and runs reported
  auto note = [&](LineReader::Found r, std::string_view line, const std::string& prefix) {
    switch (r) {
      case LineReader::Found::Line:
        steps.push_back(prefix + "line " + std::string(line));
        accounted += static_cast<int64_t>(line.size());
        break;
      case LineReader::Found::Overlong:
        steps.push_back(prefix + "overlong " + std::to_string(reader.skippedBytes()));
        accounted += reader.skippedBytes();
        break;
      case LineReader::Found::NulRun:
        steps.push_back(prefix + "nul " + std::to_string(reader.skippedBytes()));
        accounted += reader.skippedBytes();
        break;
      case LineReader::Found::None:
        break;
    }
  };
  auto drain = [&](int64_t written) {
    std::string_view line;
    for (LineReader::Found r; (r = reader.next(line)) != LineReader::Found::None;) {
      note(r, line, "");
    }
    EXPECT_EQ(accounted + reader.fragmentBytes(), written) << "bytes unaccounted for";
    reader.release();
  };
  file.write(std::string_view(content).substr(0, split));
  drain(static_cast<int64_t>(split));
  file.write(std::string_view(content).substr(split));
  drain(static_cast<int64_t>(content.size()));
  std::string_view fragment;
  note(reader.takeFragment(fragment), fragment, "end ");
  EXPECT_EQ(accounted, static_cast<int64_t>(content.size()));
  EXPECT_EQ(reader.fragmentBytes(), 0);
  return steps;
}

TEST(LineReader, ReportsTheSameWhateverReadsBringAndAccountsForEveryByte) {
  struct Case {
    const char* name;
    std::string content;
    size_t maxLine;
    Steps want;
    bool startDropping = false;
  };
  const std::string nul10(10, '\0');
  const Case cases[] = {
      {"lines", "a\nbb\n\n", 8, {"line a\n", "line bb\n", "line \n"}},
      {"a fragment ends as it is", "a\nbc", 8, {"line a\n", "end line bc"}},
      {"nothing", "", 8, {}},
      // The bound counts the text, not its newline; a carriage return is text.
      {"one under the bound", "ab\n", 3, {"line ab\n"}},
      {"at the bound", "abc\n", 3, {"line abc\n"}},
      {"one over the bound", "abcd\nx\n", 3, {"overlong 5", "line x\n"}},
      {"far over the bound", "abcdefghijkl\nx\n", 3, {"overlong 13", "line x\n"}},
      {"a carriage return counts", "ab\r\nabc\r\n", 3, {"line ab\r\n", "overlong 5"}},
      {"a fragment at the bound", "x\nabc", 3, {"line x\n", "end line abc"}},
      {"a fragment over the bound", "x\nabcdef", 3, {"line x\n", "end overlong 6"}},
      // A run of NULs ends the line before it, whatever its length, and is one report.
      {"a run between lines", "a\n\0\0\0\0b\n"s, 8, {"line a\n", "nul 4", "line b\n"}},
      {"a run cuts a line", "ab\0\0cd\n"s, 8, {"line ab", "nul 2", "line cd\n"}},
      {"a single NUL", "ab\0cd\n"s, 8, {"line ab", "nul 1", "line cd\n"}},
      {"a run first", "\0x\n"s, 8, {"nul 1", "line x\n"}},
      {"a run then its newline", "\0\0\n"s, 8, {"nul 2", "line \n"}},
      {"a run longer than the bound", "a\n" + nul10 + "b\n", 3, {"line a\n", "nul 10", "line b\n"}},
      {"runs between pieces",
       "\0a\0\0b\0"s,
       8,
       {"nul 1", "line a", "nul 2", "line b", "end nul 1"}},
      {"a file ending in a run", "a\n" + nul10, 3, {"line a\n", "end nul 10"}},
      {"a line at the bound cut by a run", "abc\0"s, 3, {"line abc", "end nul 1"}},
      {"an overlong line cut by a run", "abcdefg\0\0h\n"s, 3, {"overlong 7", "nul 2", "line h\n"}},
      {"an overlong line cut by a long run",
       "abcdefg" + nul10 + "h\n",
       3,
       {"overlong 7", "nul 10", "line h\n"}},
      // A start inside a line: its rest is dropped up to its end, newline or NUL.
      {"a start inside a line", "xyz\nabc\n", 8, {"overlong 4", "line abc\n"}, true},
      {"a start inside a line cut by a run",
       "xyz\0abc\n"s,
       8,
       {"overlong 3", "nul 1", "line abc\n"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t readSize : {size_t{1}, size_t{2}, size_t{5}, LineReader::kDefaultReadSize}) {
      for (size_t split = 0; split <= c.content.size(); ++split) {
        SCOPED_TRACE("read size " + std::to_string(readSize) + ", split at " +
                     std::to_string(split));
        ASSERT_EQ(readAll(c.content, split, readSize, c.maxLine, c.startDropping), c.want);
      }
    }
  }
}

// A run far longer than any buffer passes in reads of the default size, and the line after it
// is whole.
TEST(LineReader, MebibytesOfNulsArePassedOverInOneReport) {
  const std::string content = "a\n" + std::string(size_t{8} << 20, '\0') + "b\n";
  EXPECT_EQ(readAll(content, content.size() / 3, LineReader::kDefaultReadSize, 1024, false),
            (Steps{"line a\n", "nul " + std::to_string(size_t{8} << 20), "line b\n"}));
}

}  // namespace
}  // namespace agent
