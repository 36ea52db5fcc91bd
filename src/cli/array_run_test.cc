#include "src/cli/array_run.h"

#include "gtest/gtest.h"

namespace tavrin::cli {
namespace {

service::ArrayProgress Tasks(int queued, int running, int succeeded, int failed) {
  service::ArrayProgress p;
  p.set_queued(queued);
  p.set_running(running);
  p.set_succeeded(succeeded);
  p.set_failed(failed);
  return p;
}

TEST(ArrayRunTest, TheExitStatusCountsTheTasksThatDidNotSucceedUpTo100) {
  struct Case {
    service::ArrayProgress tasks;
    bool any_script_ran, any_error;
    int status;
  } cases[] = {
      {Tasks(0, 0, 5, 0), true, false, 0},
      {Tasks(0, 0, 4, 1), true, false, 1},
      {Tasks(0, 0, 0, 250), true, false, 100},
      {Tasks(0, 0, 3, 2), true, true, 2},
      // No task got to run its script, for a reason of tavrin's own.
      {Tasks(0, 0, 0, 5), false, true, 125},
      // Cancelled before they ran (from another terminal): they count.
      {Tasks(0, 0, 0, 5), false, false, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArrayExitStatus(c.tasks, c.any_script_ran, c.any_error), c.status)
        << ArraySummary(c.tasks);
  }
  EXPECT_EQ(ArraySummary(Tasks(3, 2, 10, 1)),
            "3 queued · 2 running · 10 succeeded · 1 failed");
}

}  // namespace
}  // namespace tavrin::cli
