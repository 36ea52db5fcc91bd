// The array call's request reading and the last lines of a failed task, and
// how callers name an array's tasks.
#include "src/rpc/array_call.h"

#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/core/ledger.h"
#include "src/rpc/job_ref.h"
#include "src/testing/harness.h"

namespace tavrin::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The job here passes JobFromRequest, so a refusal in the test below comes from the tasks or the
// count.
service::LaunchArrayRequest ArrayRequest() {
  service::LaunchArrayRequest request;
  request.mutable_job()->set_script("/tmp/sweep.py");
  request.mutable_job()->set_pythonversion("3.11");
  return request;
}

TEST(ArraySpecFromRequestTest, TasksComeFromTheirArgumentsOrACountAndBadOnesAreRefused) {
  service::LaunchArrayRequest request = ArrayRequest();
  request.set_taskcount(3);
  request.set_maxparallel(2);
  request.set_maxdurationseconds(60);
  absl::StatusOr<jobs::ArraySpec> spec = ArraySpecFromRequest(request);
  ASSERT_TRUE(spec.ok()) << spec.status();
  EXPECT_EQ(spec->task_arguments.size(), 3u);
  EXPECT_THAT(spec->task_arguments[2], IsEmpty());
  EXPECT_EQ(spec->max_parallel, 2);
  EXPECT_EQ(spec->max_duration_seconds, 60);

  // Left in place, the count of 3 would clash with the tasks added next and the request would be
  // refused.
  request.clear_taskcount();
  request.add_tasks()->add_arguments("--seed");
  request.mutable_tasks(0)->add_arguments("1");
  // An entry without arguments is still a task, and must come out as an empty list rather than be
  // skipped.
  request.add_tasks();
  spec = ArraySpecFromRequest(request);
  ASSERT_TRUE(spec.ok()) << spec.status();
  EXPECT_THAT(spec->task_arguments, ElementsAre(ElementsAre("--seed", "1"), IsEmpty()));

  struct Case {
    const char* what;
    int count;
    bool with_tasks;
    const char* says;
  } cases[] = {
      {"neither", 0, false, "1 to 10000 tasks, not 0"},
      {"negative", -4, false, "1 to 10000 tasks, not -4"},
      {"too many", 10001, false, "1 to 10000 tasks, not 10001"},
      {"both", 2, true, "not both"},
  };
  for (const Case& c : cases) {
    service::LaunchArrayRequest bad = ArrayRequest();
    // Setting 0 reads the same as not setting the count, which makes the first case the one with
    // neither.
    bad.set_taskcount(c.count);
    if (c.with_tasks) bad.add_tasks()->add_arguments("x");
    absl::StatusOr<jobs::ArraySpec> refused = ArraySpecFromRequest(bad);
    EXPECT_EQ(refused.status().code(), absl::StatusCode::kInvalidArgument) << c.what;
    EXPECT_THAT(refused.status().message(), HasSubstr(c.says)) << c.what;
  }
}

// In the capped case the file has 14 bytes, so reading starts at 8 with "e\nx\ny\n"; the "e" is
// the rest of a cut line and goes. In the last case the 6 bytes hold no newline but the final one,
// so the cut line stays.
TEST(LastLinesTest, TheOutputsLastLinesWithinTheByteCap) {
  auto dir = testing::ScopedTempDir::Create("tavrin-lastlines-");
  ASSERT_TRUE(dir.ok());
  struct Case {
    std::string text;
    int lines;
    size_t max_bytes;
    std::string last;
  } cases[] = {
      {"a\nb\nc\nd\n", 2, 1024, "c\nd\n"},
      {"a\nb\nc\nd", 2, 1024, "c\nd"},  // the last line lacks its newline
      {"a\nb\n", 5, 1024, "a\nb\n"},
      {"", 5, 1024, ""},
      // The cap cuts "long line": the cut line is dropped.
      {"long line\nx\ny\n", 5, 6, "x\ny\n"},
      // ... unless it is all there is.
      {"one very long line\n", 5, 6, " line\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir->File("log" + std::to_string(n++));
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // LastLines opens it.
    std::ofstream(path, std::ios::binary) << c.text;
    EXPECT_EQ(LastLines(path, c.lines, c.max_bytes), c.last) << c.text;
  }
  // A file that cannot be opened gives an empty string, not an error.
  EXPECT_EQ(LastLines(dir->File("missing"), 5, 1024), "");
}

// Runs against a real ledger in a temporary directory, holding one array of two tasks.
TEST(ResolveJobRefTest, ATaskIsNamedByItsArrayAndIndex) {
  auto dir = testing::ScopedTempDir::Create("tavrin-jobref-");
  ASSERT_TRUE(dir.ok());
  auto ledger = core::Ledger::Open(dir->File("jobs.db"));
  ASSERT_TRUE(ledger.ok()) << ledger.status();
  core::ArrayRecord array;
  array.id = "a0123456789";
  array.task_count = 2;
  std::vector<core::JobRecord> tasks(2);
  for (int i = 0; i < 2; ++i) {
    tasks[i].id = "jtask" + std::to_string(i);
    tasks[i].array_id = array.id;
    // Indexes start at 0, so "/1" below names the second task, jtask1.
    tasks[i].task_index = i;
  }
  ASSERT_TRUE((*ledger)->CreateArray(array, tasks).ok());

  EXPECT_EQ(*ResolveJobRef(**ledger, "a0123456789/1"), "jtask1");
  EXPECT_EQ(*ResolveJobRef(**ledger, "jplain"), "jplain");  // looked up by the caller
  // A bare array id is refused because it does not say which task is meant. Index 2 is well formed
  // but one past the last of two tasks, hence NOT_FOUND, while -1 and x are no indexes at all and
  // give INVALID_ARGUMENT. The messages are checked too, since they tell the caller what to type
  // instead.
  struct Case {
    const char* ref;
    absl::StatusCode code;
    const char* says;
  } cases[] = {
      {"a0123456789", absl::StatusCode::kFailedPrecondition, "a0123456789/INDEX, INDEX from 0 to 1"},
      {"a0123456789/2", absl::StatusCode::kNotFound, "its tasks are 0 to 1"},
      {"a0123456789/-1", absl::StatusCode::kInvalidArgument, "give ARRAY_ID/INDEX"},
      {"a0123456789/x", absl::StatusCode::kInvalidArgument, "a0123456789/0"},
      {"anothernone/0", absl::StatusCode::kNotFound, "no array with id anothernone"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> id = ResolveJobRef(**ledger, c.ref);
    EXPECT_EQ(id.status().code(), c.code) << c.ref;
    EXPECT_THAT(id.status().message(), HasSubstr(c.says)) << c.ref;
  }
}

}  // namespace
}  // namespace tavrin::rpc
