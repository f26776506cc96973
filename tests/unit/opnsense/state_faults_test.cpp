// The state file's saves against a disk that fails: any call of a save (remove, create,
// write, fsync, close, rename, the directory's fsync) fails now and then, a write may stop
// part way, and the power is cut between any two saves, dropping what was not synced. After
// each cut a start must find a state file it can read, holding the position saved last or a
// later one: a position reported saved and then lost would have the next start skip lines,
// and an unreadable file would have it start at the end of the logs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "common/base/os_error.h"
#include "opnsense/state.h"
#include "opnsense/state_disk.h"

namespace agent {
namespace {

// A disk in memory that keeps, beside what was written, what would survive a power cut: a
// file's bytes once synced, the names in the directory once it is synced.
class FaultyDisk : public StateDisk {
 public:
  // Asked before each call with the call's name: true makes it fail.
  std::function<bool(std::string_view call)> fail = [](std::string_view) { return false; };

  Error remove(const std::string& path) override {
    if (fail("remove")) return osError("remove", path, EIO);
    names_.erase(path);
    return {};
  }

  Result<std::unique_ptr<File>> create(const std::string& path) override {
    if (fail("create")) return {nullptr, osError("open", path, ENOSPC)};
    if (names_.count(path)) return {nullptr, osError("open", path, EEXIST)};
    auto node = std::make_shared<Node>();
    names_[path] = node;
    return {std::make_unique<FaultyFile>(*this, node, path), Error()};
  }

  Error rename(const std::string& from, const std::string& to) override {
    if (fail("rename")) return osError("rename " + from + " to", to, EIO);
    auto it = names_.find(from);
    if (it == names_.end()) return osError("rename " + from + " to", to, ENOENT);
    names_[to] = it->second;
    names_.erase(from);
    return {};
  }

  Error syncDirectory(const std::string& path) override {
    if (fail("syncDirectory")) return osError("fsync", path, EIO);
    durable_ = names_;
    return {};
  }

  // The power goes: names and bytes fall back to what was synced.
  void powerCut() {
    names_ = durable_;
    for (auto& [name, node] : names_) node->data = node->synced;
  }

  // The text under path now; nullopt when there is no file.
  std::optional<std::string> text(const std::string& path) const {
    auto it = names_.find(path);
    if (it == names_.end()) return std::nullopt;
    return it->second->data;
  }

 private:
  struct Node {
    std::string data;
    std::string synced;
  };

  class FaultyFile : public File {
   public:
    FaultyFile(FaultyDisk& disk, std::shared_ptr<Node> node, std::string path)
        : disk_(disk), node_(std::move(node)), path_(std::move(path)) {}
    Error write(std::string_view text) override {
      if (disk_.fail("write")) {
        node_->data.append(text.substr(0, text.size() / 2));  // a torn write
        return osError("write", path_, ENOSPC);
      }
      node_->data.append(text);
      return {};
    }
    Error sync() override {
      if (disk_.fail("sync")) return osError("fsync", path_, EIO);
      node_->synced = node_->data;
      return {};
    }
    Error close() override { return disk_.fail("close") ? osError("close", path_, EIO) : Error(); }

   private:
    FaultyDisk& disk_;
    std::shared_ptr<Node> node_;
    std::string path_;
  };

  std::map<std::string, std::shared_ptr<Node>> names_;
  std::map<std::string, std::shared_ptr<Node>> durable_;
};

FilePosition positionAt(int64_t offset) {
  FilePosition p;
  p.offset = offset;
  p.file = FileIdentity{2049, 131074, 64, 0x9f3a0c1d2e3f4a5bULL};
  p.known = std::vector<FileIdentity>{};
  return p;
}

TEST(StateFaults, APowerCutAfterAnyFailedCallLeavesTheLastSavedPositionOrALaterOne) {
  const std::string path = "/state/state.json";
  // Each call alone, then every call at once.
  for (std::string_view only :
       {"remove", "create", "write", "sync", "close", "rename", "syncDirectory", ""}) {
    SCOPED_TRACE(only.empty() ? std::string("every call") : std::string(only));
    std::mt19937 rng(7);
    FaultyDisk disk;
    disk.fail = [&](std::string_view call) {
      return (only.empty() || call == only) && std::uniform_int_distribution<int>(0, 3)(rng) == 0;
    };
    SavePace pace;
    pace.interval = SavePacing::Clock::duration::zero();
    auto state = std::make_unique<SharedState>(ResumeState{}, std::string(), pace, disk);
    int64_t accepted = 0;   // every line before it was accepted by the server
    int64_t reported = -1;  // the offset of the save reported last as done
    for (int step = 0; step < 400 && !::testing::Test::HasFailure(); ++step) {
      accepted += std::uniform_int_distribution<int64_t>(1, 500)(rng);
      state->setFilterLogPosition(positionAt(accepted), path);
      SharedState::Written written = state->written();
      if (written.error.empty()) reported = written.filterLogOffset;
      if (std::uniform_int_distribution<int>(0, 9)(rng) != 0) continue;

      disk.powerCut();
      std::optional<std::string> text = disk.text(path);
      if (reported < 0) continue;
      ASSERT_TRUE(text) << "a save reported done, and no state file after the power cut";
      LoadedState loaded = parseState(*text);
      ASSERT_EQ(loaded.unreadable, "") << *text;
      EXPECT_GE(loaded.state.filterLog.offset, reported) << "a position reported saved was lost";
      EXPECT_LE(loaded.state.filterLog.offset, accepted);
      EXPECT_EQ(loaded.state.filterLog.file, positionAt(0).file);
      // The next run starts from what it found.
      accepted = loaded.state.filterLog.offset;
      reported = accepted;
      state = std::make_unique<SharedState>(loaded.state, std::string(), pace, disk);
    }
  }
}

}  // namespace
}  // namespace agent
