#include "src/util/cancel.h"

#include <atomic>
#include <thread>

#include "gtest/gtest.h"

namespace tavrin {
namespace {

using std::chrono::milliseconds;

TEST(CancelTokenTest, KeepsFirstReasonAndWakesWaiters) {
  CancelToken token;
  EXPECT_FALSE(token.IsCancelled());
  EXPECT_TRUE(token.Reason().ok());
  EXPECT_FALSE(token.WaitFor(milliseconds(1)));

  std::thread waiter([&] { EXPECT_TRUE(token.WaitFor(std::chrono::hours(1))); });
  token.Cancel(absl::DeadlineExceededError("time limit"));
  token.Cancel(absl::CancelledError("second"));
  waiter.join();
  EXPECT_TRUE(token.IsCancelled());
  EXPECT_EQ(token.Reason(), absl::DeadlineExceededError("time limit"));
}

TEST(CancelTokenTest, CallbacksRunOnceAndNotAfterUnregister) {
  CancelToken token;
  std::atomic<int> a{0}, b{0};
  {
    ScopedCancelCallback keep(&token, [&] { ++a; });
    ScopedCancelCallback drop(&token, [&] { ++b; });
    (void)drop;
  }
  ScopedCancelCallback kept(&token, [&] { ++a; });
  token.Cancel(absl::CancelledError("x"));
  token.Cancel(absl::CancelledError("y"));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  // Registering on a cancelled token runs the callback at once.
  ScopedCancelCallback late(&token, [&] { ++a; });
  EXPECT_EQ(a, 2);
}

// A waiter woken by the cancel may unregister before the cancelling thread
// runs the callbacks; once Unregister has returned, the callback must not run
// (it may reach things the waiter is about to destroy).
TEST(CancelTokenTest, NoCallbackRunsAfterAWokenWaiterUnregisters) {
  int late_runs = 0;
  for (int i = 0; i < 3000; ++i) {
    CancelToken token;
    std::atomic<bool> unregistered{false};
    std::atomic<bool> ran_late{false};
    std::thread waiter([&] {
      {
        ScopedCancelCallback nudge(&token, [&] {
          if (unregistered.load()) ran_late = true;
        });
        token.WaitFor(std::chrono::seconds(10));
      }
      unregistered = true;
    });
    std::this_thread::yield();
    token.Cancel(absl::CancelledError("stop"));
    waiter.join();
    late_runs += ran_late.load();
  }
  EXPECT_EQ(late_runs, 0);
}

}  // namespace
}  // namespace tavrin
