#include "common/batch/body_pool.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

TEST(BodyPoolTest, HandsBackKeptBodiesEmptyWithinItsBounds) {
  BodyPool pool(2, 4096);
  std::string body(1000, 'x');
  const char* storage = body.data();
  pool.give(std::move(body));
  std::string again = pool.take(100);
  EXPECT_EQ(again, "");
  EXPECT_EQ(again.data(), storage);  // the same memory, not a new allocation

  std::string large(8192, 'x');  // a one-off large body is not kept
  pool.give(std::move(large));
  EXPECT_EQ(pool.kept(), 0u);

  for (int i = 0; i < 3; ++i) pool.give(std::string(100, 'x'));
  EXPECT_EQ(pool.kept(), 2u);
  EXPECT_GE(pool.take(3000).capacity(), 3000u);
}

// A kept body too small for what is asked is not grown (which would double its room, and
// the batch written into it would be cut to size by a copy of the whole): a new one has
// the room asked for.
TEST(BodyPoolTest, KeptBodyTooSmallIsNotDoubled) {
  BodyPool pool(2, 1 << 20);
  std::string body;
  body.reserve(60000);
  pool.give(std::move(body));
  std::string taken = pool.take(70000);
  EXPECT_GE(taken.capacity(), 70000u);
  EXPECT_LT(taken.capacity(), 70000u + 70000u / 4);
}

}  // namespace
}  // namespace agent
