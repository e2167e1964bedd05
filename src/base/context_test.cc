/*
 * Tests how cancellation behaves: cancelling twice, cancellation spreading down the tree but never
 * up or sideways, timeouts while live, and waiters woken by a parent's cancel.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvo {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelOnceReportsCanceled) {
  Context ctx = Context::background();
  EXPECT_FALSE(ctx.done());
  EXPECT_TRUE(ctx.err().ok());
  ctx.cancel();
  // A second cancel must leave the context cancelled with the same error.
  ctx.cancel();
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err().text(), "context canceled");
  EXPECT_TRUE(ctx.err().is(errContextCanceled()));
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context parent = Context::background();
  Context child = parent.child();
  Context grandchild = child.child();
  Context sibling = parent.child();
  child.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
  parent.cancel();
  EXPECT_TRUE(sibling.done());
  // A child of a cancelled context starts cancelled.
  EXPECT_TRUE(parent.child().done());
}

// 1 ms passes with no cancel, so waitFor times out and returns false.
TEST(ContextTest, WaitForTimesOutWhileLive) { EXPECT_FALSE(Context::background().waitFor(1ms)); }

TEST(ContextTest, CancelWakesWaiters) {
  Context ctx = Context::background();
  Context child = ctx.child();
  std::jthread waiter([child] { child.wait(); });
  std::jthread timed([child] { EXPECT_TRUE(child.waitFor(1h)); });
  // Both waiters block on the child, so only the link from the parent can wake them; the joins
  // would hang otherwise.
  ctx.cancel();
  waiter.join();
  timed.join();
}

}  // namespace
}  // namespace kelvo
