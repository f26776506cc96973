// The chain of held files on its own: where files join, which stay while their events are
// on their way, and where a restart would resume in each.
#include "common/follow/held_chain.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent {
namespace {

std::vector<std::string> paths(const HeldChain& chain) {
  std::vector<std::string> out;
  for (const HeldFile& f : chain.files()) out.push_back(f.path);
  return out;
}

HeldFile& add(HeldChain& chain, const std::string& path, uint64_t inode) {
  HeldFile& f = chain.append();
  f.path = path;
  f.id = FileIdentity{1, inode, 10, 0};
  return f;
}

TEST(HeldChain, FilesJoinAtTheEndOrRightAfterOneAndKeepTheirPlaceInMemory) {
  HeldChain chain;
  HeldFile& a = add(chain, "a", 1);
  HeldFile& c = add(chain, "c", 3);
  HeldFile& b = chain.insertAfter(0);
  b.path = "b";
  EXPECT_EQ(paths(chain), (std::vector<std::string>{"a", "b", "c"}));
  // Every file its own number, in the order they joined; references stay good.
  EXPECT_EQ(a.fileNumber, 0u);
  EXPECT_EQ(c.fileNumber, 1u);
  EXPECT_EQ(b.fileNumber, 2u);
  EXPECT_EQ(&chain[2], &c);
}

TEST(HeldChain, ReadsOnlyFilesNotClosedAndCountsOnlyOpenOnes) {
  HeldChain chain;
  HeldFile& open = add(chain, "open", 1);
  open.fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  add(chain, "waiting", 2);
  add(chain, "closed", 3).closed = true;
  EXPECT_TRUE(chain.reads({1, 1}));
  EXPECT_TRUE(chain.reads({1, 2}));   // waits to be opened: still to be read
  EXPECT_FALSE(chain.reads({1, 3}));  // done with, its events on their way
  EXPECT_TRUE(chain.holds({1, 3}));
  EXPECT_FALSE(chain.holds({2, 1}));  // another device
  EXPECT_EQ(chain.openCount(), 1u);
}

TEST(HeldChain, ClosedFilesLeaveOnceTheirEventsAreAcceptedButNeverTheLast) {
  HeldChain chain;
  DeliveryTracker tracker;
  HeldFile& accepted = add(chain, "accepted", 1);
  HeldFile& pending = add(chain, "pending", 2);
  HeldFile& last = add(chain, "last", 3);
  accepted.closed = pending.closed = last.closed = true;
  accepted.offset = 40;
  DeliveryToken done = tracker.track(accepted.fileNumber, 0, 40);
  tracker.track(pending.fileNumber, 10, 20);
  pending.offset = 30;
  tracker.ack(done);
  EXPECT_EQ(chain.acceptedOffset(0, tracker), 40);  // nothing pending: what was read
  EXPECT_EQ(chain.acceptedOffset(1, tracker), 10);  // its oldest line not yet accepted
  chain.dropAccepted(tracker);
  EXPECT_EQ(paths(chain), (std::vector<std::string>{"pending", "last"}));
}

}  // namespace
}  // namespace agent
