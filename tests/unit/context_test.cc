/*
 * Exercises contexts that end by a cancel or a deadline, pass that end down to their children, and
 * wake waiters and run hooks when it happens. The rules checked throughout are that the first
 * reason stays, that a hook runs at most once, and that it does not run after its handle is
 * released. Some tests race threads and repeat for many rounds, because one pass could miss a bad
 * interleaving. The 10 s waits are upper bounds that a passing run does not use up.
 */
#include "platform/runtime/context.h"
#include "support/expect_ok.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace fx {
namespace {

using namespace std::chrono_literals;

// A null context behaves like the background one: it is not done, and a wait on it runs its full
// time and returns false.
TEST(ContextTest, BackgroundAndNullNeverEnd) {
  EXPECT_FALSE(isDone(backgroundContext()));
  EXPECT_FALSE(isDone(nullptr));
  EXPECT_OK(contextError(backgroundContext()));
  EXPECT_FALSE(waitDone(backgroundContext(), 10ms));
  EXPECT_FALSE(waitDone(nullptr, 10ms));
}

TEST(ContextTest, CancelFromManyThreadsManyTimes) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = withCancel(backgroundContext());
    auto [child, childCancel] = withCancel(ctx);
    std::atomic<int> calls{0}, childCalls{0};
    auto h1 = onDone(ctx, [&] { calls++; });
    // The init capture makes a copy of cancel under the same name, as a C++17 lambda cannot
    // capture a structured binding directly.
    auto h2 = onDone(child, [&, cancel = cancel] {
      childCalls++;
      cancel();  // cancelling from inside a hook must not deadlock
    });
    // Threads spin on this flag until all have been created, so that their cancels overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&, i, cancel = cancel, childCancel = childCancel] {
        while (!go) std::this_thread::yield();
        // Odd threads cancel the parent and even ones the child, 400 calls each, yet each hook
        // must count a single run.
        for (int k = 0; k < 100; ++k) (i % 2 ? cancel : childCancel)();
      });
    std::thread waiter([&, ctx = ctx] { EXPECT_TRUE(waitDone(ctx, 10s)); });
    go = true;
    for (auto& t : ts) t.join();
    waiter.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(childCalls.load(), 1);
    EXPECT_EQ(ended(ctx), endReason::canceled);
    EXPECT_EQ(ended(child), endReason::canceled);
    EXPECT_EQ(contextError(ctx).text, "context canceled");
  }
}

TEST(ContextTest, DeadlineReasonAndFirstReasonWins) {
  auto [ctx, cancel] = withTimeout(backgroundContext(), 30ms);
  EXPECT_FALSE(isDone(ctx));
  EXPECT_TRUE(waitDone(ctx, 10s));
  EXPECT_EQ(ended(ctx), endReason::deadlineExceeded);
  cancel();
  EXPECT_EQ(contextError(ctx).text, "context deadline exceeded");

  auto [c2, cancel2] = withTimeout(backgroundContext(), 30ms);
  cancel2();
  // Sleeps past the 30 ms deadline, to show that a deadline passing later does not replace the
  // earlier cancel.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ended(c2), endReason::canceled);
}

TEST(ContextTest, ZeroOrNegativeTimeoutHasEndedAtOnce) {
  auto [a, ca] = withTimeout(backgroundContext(), 0ns);
  auto [b, cb] = withTimeout(backgroundContext(), -5s);
  EXPECT_EQ(ended(a), endReason::deadlineExceeded);
  EXPECT_EQ(ended(b), endReason::deadlineExceeded);
  // Even a wait of zero length reports true, because the context had ended before the wait began.
  EXPECT_TRUE(waitDone(a, 0ns));
}

TEST(ContextTest, ParentEndPropagates) {
  auto [parent, cancelParent] = withCancel(backgroundContext());
  auto [child, cancelChild] = withTimeout(parent, 1h);
  auto [grand, cancelGrand] = withCancel(child);
  auto [sibling, cancelSibling] = withCancel(parent);
  cancelSibling();
  EXPECT_FALSE(isDone(parent));  // a child never ends its parent

  std::thread t([&, grand = grand] { EXPECT_TRUE(waitDone(grand, 10s)); });
  // Gives the thread time to block in waitDone, so that the cancel has to wake a waiter two levels
  // below the parent.
  std::this_thread::sleep_for(10ms);
  cancelParent();
  t.join();
  EXPECT_EQ(ended(child), endReason::canceled);
  EXPECT_EQ(ended(grand), endReason::canceled);

  // Made after the parent ended: ended at once, with the parent's reason.
  auto [late, cancelLate] = withCancel(parent);
  EXPECT_EQ(ended(late), endReason::canceled);
}

TEST(ContextTest, ParentDeadlineReachesChildren) {
  auto [parent, cancelParent] = withTimeout(backgroundContext(), 30ms);
  auto [child, cancelChild] = withCancel(parent);
  // A child's own longer timeout does not extend its life: the parent's 30 ms ends it well before
  // the hour.
  auto [later, cancelLater] = withTimeout(parent, 1h);
  EXPECT_TRUE(waitDone(child, 10s));  // woken by the inherited deadline
  EXPECT_EQ(ended(child), endReason::deadlineExceeded);
  EXPECT_EQ(ended(later), endReason::deadlineExceeded);
  cancelChild();
  EXPECT_EQ(ended(child), endReason::deadlineExceeded);
}

// No thread waits on either context here, so the deadline itself must set off the hooks, on a
// thread other than the test's.
TEST(ContextTest, OnDoneFiresAtDeadlineWithoutWaiter) {
  auto [parent, cancelParent] = withTimeout(backgroundContext(), 40ms);
  auto [child, cancelChild] = withCancel(parent);
  std::promise<std::thread::id> fired, childFired;
  // The handles are declared after the promises and so are released first, which keeps a hook from
  // touching a destroyed promise.
  auto h = onDone(parent, [&] { fired.set_value(std::this_thread::get_id()); });
  auto hc = onDone(child, [&] { childFired.set_value(std::this_thread::get_id()); });
  auto f = fired.get_future();
  auto fc = childFired.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(fc.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_EQ(ended(parent), endReason::deadlineExceeded);
  EXPECT_EQ(ended(child), endReason::deadlineExceeded);
}

TEST(ContextTest, OnDoneOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = withCancel(backgroundContext());
  cancel();
  std::thread::id ran;
  // On an ended context the hook runs inside onDone, on the calling thread, so a caller must not
  // hold a lock that the hook takes.
  auto h = onDone(ctx, [&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, std::this_thread::get_id());

  auto [expired, c2] = withTimeout(backgroundContext(), -1s);
  int n = 0;
  auto h2 = onDone(expired, [&] { n++; });
  EXPECT_EQ(n, 1);
}

TEST(ContextTest, ResetHookIsNeverCalledAndWaitsForRunningCall) {
  for (int round = 0; round < 300; ++round) {
    auto [ctx, cancel] = withCancel(backgroundContext());
    std::atomic<int> inside{0}, calls{0};
    std::atomic<bool> released{false}, lateCall{false};
    auto h = onDone(ctx, [&] {
      if (released) lateCall = true;
      inside++;
      calls++;
      // The hook's length varies over 0, 100 and 200 microseconds and the reset is delayed in odd
      // rounds, so the reset can land before, during or after the call. In round 5 the hook sleeps
      // 200 and the reset comes after about 50.
      std::this_thread::sleep_for(std::chrono::microseconds(round % 3 * 100));
      inside--;
    });
    std::thread t([cancel = cancel] { cancel(); });
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
    h.reset();
    // Set only once reset has returned, so a hook that starts after that is caught as a late call.
    released = true;
    EXPECT_EQ(inside.load(), 0);  // a call under way has returned
    t.join();
    cancel();
    EXPECT_FALSE(lateCall.load());
    // Zero calls is also correct, as the reset may win against the cancel.
    EXPECT_LE(calls.load(), 1);
  }
}

TEST(ContextTest, ResetBeforeDeadlineMeansNoCall) {
  auto [ctx, cancel] = withTimeout(backgroundContext(), 20ms);
  std::atomic<int> calls{0};
  auto h = onDone(ctx, [&] { calls++; });
  h.reset();
  EXPECT_TRUE(waitDone(ctx, 10s));
  // The extra time gives a hook that wrongly survived the reset a chance to run before the count
  // is read.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST(ContextTest, HookMayReleaseItsOwnHandle) {
  auto [ctx, cancel] = withCancel(backgroundContext());
  // Declared before onDone so that the hook can capture the handle it will release. Since a reset
  // elsewhere waits for a running call, one made inside the hook must not wait, or it would wait
  // for itself.
  std::unique_ptr<doneHook, void (*)(doneHook*)> h{nullptr, nullptr};
  bool ran = false;
  h = onDone(ctx, [&] {
    ran = true;
    h.reset();
  });
  cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(h, nullptr);
}

TEST(ContextTest, WaitDoneUntilTimesOut) {
  auto [ctx, cancel] = withTimeout(backgroundContext(), 1h);
  EXPECT_FALSE(waitDoneUntil(ctx, std::chrono::steady_clock::now() + 20ms));
  EXPECT_FALSE(isDone(ctx));
  cancel();
  // The time limit has already passed, but an ended context still counts as done.
  EXPECT_TRUE(waitDoneUntil(ctx, std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace fx
