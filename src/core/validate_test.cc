/*
 * Feeds accepted and refused values to the job checks and looks at both the status code and the
 * wording of the message. Version normalization is tested on plain strings; nearly everything else
 * goes through ValidateJob, starting from a small job that passes. The fixture writes a real
 * script to the test's temporary directory, because the checks stat the file and ask whether it
 * can be read. Refusals are driven by a table whose entries each spoil a fresh copy of the good
 * job, so a new rule usually needs just one more row.
 */
#include "src/core/validate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::core {
namespace {

using ::testing::HasSubstr;

TEST(NormalizePythonVersionTest, KeepsMajorMinor) {
  EXPECT_EQ(*NormalizePythonVersion("3.8.5"), "3.8");
  EXPECT_EQ(*NormalizePythonVersion("3.10"), "3.10");
  EXPECT_EQ(*NormalizePythonVersion("3.12.1.2"), "3.12");
  // "3." and ".8" split into an empty component, " 3.8" fails on its blank, and "3.8.x" passes the
  // first two components and fails only in the loop over the rest.
  for (std::string bad : {"", "3", "3.", ".8", "three.8", "3.8; reboot",
                          "3.x", "3.8.x", "3.8\nreboot", " 3.8"}) {
    EXPECT_EQ(NormalizePythonVersion(bad).status().code(),
              absl::StatusCode::kInvalidArgument)
        << bad;
  }
}

class ValidateJobTest : public ::testing::Test {
 protected:
  // Runs before each test. The directory may remain from an earlier one, in which case mkdir fails
  // harmlessly, so its result is not looked at.
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/validate_test";
    ::mkdir(dir_.c_str(), 0755);
    script_ = dir_ + "/train.py";
    // The stream is a temporary, closed at the end of the statement, so the script is complete on
    // disk before a test checks it.
    std::ofstream(script_) << "print('hi')\n";
  }
  // Built by position: script, dependencies, Python version. The other members keep their
  // defaults, which must themselves pass ValidateJob for the tests to mean anything.
  Job Good() const { return Job{script_, {{"numpy", "1.26.4"}}, "3.10"}; }

  std::string dir_, script_;
};

TEST_F(ValidateJobTest, AcceptsRealisticJobs) {
  EXPECT_TRUE(ValidateJob(Good()).ok());
  Job job = Good();
  // These cover a dash, dot and underscore inside names, a "+" local part and a "1!" epoch in
  // versions, and a one-letter name whose first and last character are the same.
  job.python_dependencies = {{"scikit-learn", "1.3.2"},
                             {"zope.interface", "6.0"},
                             {"typing_extensions", "4.8.0"},
                             {"torch", "2.1.0+cpu"},
                             {"foo", "1!2.0rc1.post3.dev4"},
                             {"a", "1"}};
  EXPECT_TRUE(ValidateJob(job).ok()) << ValidateJob(job);

  job = Good();
  // Empty, quoted, spaced and multi-line arguments must all pass, since a NUL is the only thing
  // ValidateArguments refuses.
  job.arguments = {"", "a b", "$HOME", "it's", "line\nbreak"};
  // "_X" is allowed although "_" alone is reserved, and a value may be empty or hold quotes and
  // line breaks.
  job.environment = {{"_X", "any 'value' $x\n"}, {"HF_TOKEN", ""}};
  // "out" and "outputs/" share their first letters without overlapping: "outputs" does not start
  // with "out/".
  job.downloads = {"out", "./results/a b.csv", "outputs/"};
  // Needed because downloads is not empty; ValidateJob then insists on an absolute target.
  job.download_to = "/tmp/results";
  job.tags = {{"team", ""}, {"cost center", "ml/vision"}};
  job.instance_type = "g4dn.xlarge";
  job.disk_size_gib = 100;
  // The script sits directly in dir_, so its path relative to the workdir is "train.py", with no
  // leading "..".
  job.workdir = dir_;
  EXPECT_TRUE(ValidateJob(job).ok()) << ValidateJob(job);
  job.downloads = {"."};  // the whole directory, alone
  EXPECT_TRUE(ValidateJob(job).ok()) << ValidateJob(job);
  // The blank after the first comma is dropped, as the list compared below confirms.
  job.instance_type = "c5.large, c5a.large,m5.large";
  EXPECT_TRUE(ValidateJob(job).ok()) << ValidateJob(job);
  EXPECT_THAT(InstanceTypes(job.instance_type),
              ::testing::ElementsAre("c5.large", "c5a.large", "m5.large"));
}

TEST_F(ValidateJobTest, RejectsBadValuesNamingThem) {
  struct Case {
    std::string what;
    std::function<void(Job&)> mutate;
    // Text the message must contain. For values with a line break it is the escaped form, a
    // backslash and an n, so those rows also test Shown.
    std::string named;
  } cases[] = {
      {"version injection", [](Job& j) { j.python_version = "3.8; reboot"; },
       "3.8; reboot"},
      {"three components", [](Job& j) { j.python_version = "3.8.5"; }, "3.8.5"},
      {"version newline", [](Job& j) { j.python_version = "3.8\nreboot"; },
       "3.8\\nreboot"},
      {"semicolon in version",
       [](Job& j) { j.python_dependencies = {{"numpy", "1;rm -rf ~"}}; },
       "1;rm -rf ~"},
      {"name with version pasted",
       [](Job& j) { j.python_dependencies = {{"numpy==1;rm -rf ~", "1"}}; },
       "numpy==1;rm -rf ~"},
      {"command substitution",
       [](Job& j) { j.python_dependencies = {{"$(id)", "1.0"}}; }, "$(id)"},
      {"backticks",
       [](Job& j) { j.python_dependencies = {{"numpy", "`id`"}}; }, "`id`"},
      {"newline in version",
       [](Job& j) { j.python_dependencies = {{"numpy", "1.0\nreboot"}}; },
       "1.0\\nreboot"},
      {"space", [](Job& j) { j.python_dependencies = {{"numpy", "1.0 x"}}; },
       "1.0 x"},
      {"pipe and redirect",
       [](Job& j) { j.python_dependencies = {{"numpy", "1|cat>/x"}}; },
       "1|cat>/x"},
      {"ampersand", [](Job& j) { j.python_dependencies = {{"a&b", "1"}}; },
       "a&b"},
      {"quote", [](Job& j) { j.python_dependencies = {{"numpy", "1'"}}; },
       "1'"},
      {"range not exact",
       [](Job& j) { j.python_dependencies = {{"numpy", ">=1.0"}}; }, ">=1.0"},
      {"empty version", [](Job& j) { j.python_dependencies = {{"numpy", ""}}; },
       "numpy"},
      {"name ends in dash",
       [](Job& j) { j.python_dependencies = {{"numpy-", "1"}}; }, "numpy-"},
      {"missing script", [](Job& j) { j.script += ".missing"; }, ".missing"},
      {"directory as script", [this](Job& j) { j.script = dir_; }, dir_},
      {"empty script", [](Job& j) { j.script = ""; }, "no script"},
      {"NUL in an argument", [](Job& j) { j.arguments = {"ok", std::string("a\0b", 3)}; },
       "argument 2"},
      {"variable name with a dash", [](Job& j) { j.environment = {{"A-B", "v"}}; },
       "\"A-B\""},
      {"variable name starting with a digit",
       [](Job& j) { j.environment = {{"1A", "v"}}; }, "\"1A\""},
      {"NUL in a value", [](Job& j) { j.environment = {{"K", std::string("s\0", 2)}}; },
       "variable K"},
      {"absolute download", [](Job& j) { j.downloads = {"/etc"}; }, "relative"},
      {"download climbing out", [](Job& j) { j.downloads = {"out/../../x"}; }, "\"..\""},
      {"download of ..", [](Job& j) { j.downloads = {".."}; }, "\"..\""},
      {"download inside another", [](Job& j) { j.downloads = {"out/run1", "out/"}; },
       "--download \"out/run1\" lies inside --download \"out/\""},
      {"download inside the whole", [](Job& j) { j.downloads = {".", "out"}; },
       "--download \"out\" lies inside --download \".\""},
      {"download twice", [](Job& j) { j.downloads = {"out", "./out"}; }, "are the same path"},
      {"read-only shell variable", [](Job& j) { j.environment = {{"UID", "5"}}; },
       "UID is read-only or special"},
      {"bash's own variable", [](Job& j) { j.environment = {{"BASH_ENV", "/x"}}; },
       "BASH_ENV is read-only or special"},
      {"relative download directory",
       [](Job& j) {
         // Without a download the relative directory would not be looked at and the job would
         // pass.
         j.downloads = {"out"};
         j.download_to = "results";
       },
       "not an absolute path"},
      {"tavrin's own tag", [](Job& j) { j.tags = {{"tavrin:job", "x"}}; }, "tavrin itself"},
      {"Name tag", [](Job& j) { j.tags = {{"Name", "mine"}}; }, "tavrin itself"},
      {"aws: tag", [](Job& j) { j.tags = {{"aws:cost", "x"}}; }, "reserved by AWS"},
      {"long tag value", [](Job& j) { j.tags = {{"k", std::string(257, 'v')}}; }, "256"},
      {"instance type injection",
       [](Job& j) { j.instance_type = "t3.micro; reboot"; }, "t3.micro; reboot"},
      {"instance type list with a hole",
       [](Job& j) { j.instance_type = "c5.large,,m5.large"; }, "\"c5.large,,m5.large\""},
      {"instance type listed twice",
       [](Job& j) { j.instance_type = "c5.large, m5.large,c5.large"; }, "listed twice"},
      {"disk too large", [](Job& j) { j.disk_size_gib = 20000; }, "20000"},
      {"workdir not holding the script",
       [this](Job& j) { j.workdir = dir_ + "/sub"; ::mkdir(j.workdir.c_str(), 0755); },
       "not inside --workdir"},
      {"workdir is a file", [this](Job& j) { j.workdir = script_; }, "not a directory"},
  };
  for (const Case& c : cases) {
    // A new job for each row, so one mutation cannot cause the failure expected of the next.
    Job job = Good();
    c.mutate(job);
    absl::Status s = ValidateJob(job);
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument) << c.what;
    // The code is the same for every refusal, so this text is what shows that the intended check
    // fired. EXPECT lets the remaining rows run after a mismatch, and c.what tells which row it
    // was.
    EXPECT_THAT(s.message(), HasSubstr(c.named)) << c.what;
  }
}

TEST_F(ValidateJobTest, RejectsUnreadableScript) {
  // Root passes the access test whatever the mode bits say, so the refusal could not be seen.
  if (::geteuid() == 0) GTEST_SKIP() << "root can read any file";
  ::chmod(script_.c_str(), 0000);
  // With mode 0000 stat still succeeds, so this reaches the access test in ValidateScript. EXPECT
  // does not leave the test on failure, so the mode is put back and the next SetUp can write the
  // file again.
  EXPECT_EQ(ValidateJob(Good()).code(), absl::StatusCode::kInvalidArgument);
  ::chmod(script_.c_str(), 0644);
}

}  // namespace
}  // namespace tavrin::core
