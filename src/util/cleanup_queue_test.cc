#include "src/util/cleanup_queue.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;

// Add must not wait for a task in progress: the caller is a job answering
// its client, the task a program being waited for.
TEST(CleanupQueueTest, TasksRunInOrderElsewhereWithoutHoldingUpAdd) {
  CleanupQueue queue;
  absl::Notification release;
  std::vector<std::string> done;  // written by the queue's thread only
  std::thread::id ran_on;
  queue.Add([&] {
    ran_on = std::this_thread::get_id();
    release.WaitForNotification();
    done.push_back("first");
  });
  queue.Add([&] { done.push_back("second"); });
  queue.Add([&] { done.push_back("third"); });
  // Still here while the first task blocks: the calls above returned.
  release.Notify();
  queue.Drain();
  EXPECT_THAT(done, ElementsAre("first", "second", "third"));
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(CleanupQueueTest, GoingAwayRunsWhatIsStillQueued) {
  std::vector<int> done;
  {
    CleanupQueue queue;
    absl::Notification release;
    queue.Add([&] { release.WaitForNotification(); });
    for (int i = 0; i < 5; ++i) queue.Add([&done, i] { done.push_back(i); });
    release.Notify();
  }
  EXPECT_THAT(done, ElementsAre(0, 1, 2, 3, 4));
}

}  // namespace
}  // namespace tavrin
