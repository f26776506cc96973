#include "common/base/error.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(Error, WrapKeepsCauseAndJoinsMessages) {
  Error ok;
  EXPECT_FALSE(ok);
  Error inner = Error::New("open agent.json: no such file or directory");
  Error outer = Error::Wrap("reading config agent.json", inner);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer.message(),
            "reading config agent.json: open agent.json: no such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
}

}  // namespace
}  // namespace agent
