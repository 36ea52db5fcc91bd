#include "src/jobs/job_queue.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::jobs {
namespace {

using ::testing::ElementsAre;

// Pops until the queue is empty.
std::vector<std::string> Drain(JobQueue& queue) {
  std::vector<std::string> order;
  while (std::optional<std::string> next = queue.PopNext()) order.push_back(*next);
  return order;
}

TEST(JobQueueTest, JobsOnTheirOwnStartInArrivalOrderAndARemovedOneNever) {
  JobQueue queue;
  for (const char* id : {"a", "b", "c", "d"}) queue.Push(id, id);
  queue.Push("b", "b");  // already waiting: keeps its place
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_TRUE(queue.Remove("c"));
  EXPECT_FALSE(queue.Remove("c"));
  EXPECT_FALSE(queue.Remove("never-queued"));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_THAT(Drain(queue), ElementsAre("a", "b", "d"));
  EXPECT_TRUE(queue.empty());
  // A job that started is no longer waiting.
  EXPECT_FALSE(queue.Remove("a"));
}

TEST(JobQueueTest, AJobAfterABigGroupWaitsForOneSlotNotForTheWholeGroup) {
  JobQueue queue;
  for (int i = 0; i < 100; ++i) queue.Push("task" + std::to_string(i), "array");
  // Two slots: both go to the group, which is all there is.
  EXPECT_EQ(*queue.PopNext(), "task0");
  EXPECT_EQ(*queue.PopNext(), "task1");
  // A job submitted after the group runs fewer, so it takes the next slot.
  queue.Push("single", "single");
  queue.Ended("array");
  EXPECT_EQ(*queue.PopNext(), "single");
  // Then the slots are shared: the group runs none now and its oldest task
  // came before anything else that waits.
  queue.Push("later", "later");
  queue.Ended("array");
  EXPECT_EQ(*queue.PopNext(), "task2");
  queue.Ended("single");
  EXPECT_EQ(*queue.PopNext(), "later");
  // Removing a group's tasks leaves the rest in order.
  for (int i = 4; i < 99; ++i) queue.Remove("task" + std::to_string(i));
  EXPECT_THAT(Drain(queue), ElementsAre("task3", "task99"));
}

TEST(JobQueueTest, ACappedGroupRunsNoMoreThanItsCapAndOthersGoAhead) {
  JobQueue queue;
  for (int i = 0; i < 5; ++i) queue.Push("task" + std::to_string(i), "array", 2);
  queue.Push("single", "single");
  EXPECT_TRUE(queue.HasStartable());
  EXPECT_EQ(*queue.PopNext(), "task0");
  // Running none, the job that came after goes next; then the group again,
  // up to its cap, and nothing more starts.
  EXPECT_EQ(*queue.PopNext(), "single");
  EXPECT_EQ(*queue.PopNext(), "task1");
  EXPECT_FALSE(queue.PopNext().has_value());
  EXPECT_FALSE(queue.HasStartable());
  EXPECT_EQ(queue.size(), 3u);
  // A task that ends lets exactly one more start.
  queue.Ended("array");
  EXPECT_EQ(*queue.PopNext(), "task2");
  EXPECT_FALSE(queue.PopNext().has_value());
  // Its waiting tasks can still be taken out.
  EXPECT_TRUE(queue.Remove("task4"));
  queue.Ended("array");
  queue.Ended("array");
  EXPECT_THAT(Drain(queue), ElementsAre("task3"));
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace tavrin::jobs
