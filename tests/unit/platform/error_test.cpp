#include "platform/error.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

using namespace std::chrono;

TEST(Error, ChainJoinsOutermostFirstAndKeepsTheCauseKind) {
  Error inner("operation timed out after 5s", ErrorKind::kTimeout);
  Error outer = Error("ollama chat: request failed").caused_by(inner);
  EXPECT_EQ(outer.top(), "ollama chat: request failed");
  EXPECT_EQ(outer.chain(), "ollama chat: request failed: operation timed out after 5s");
  EXPECT_TRUE(outer.is_timeout());
  EXPECT_EQ(inner.context("task").chain(), "task: operation timed out after 5s");
}

}  // namespace
}  // namespace zv
