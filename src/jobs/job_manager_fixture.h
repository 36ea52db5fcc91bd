// The job manager tests' fixture: a manager over a fake back end and a
// fresh ledger in a temporary state directory.
#ifndef TAVRIN_JOBS_JOB_MANAGER_FIXTURE_H_
#define TAVRIN_JOBS_JOB_MANAGER_FIXTURE_H_

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "src/core/ledger.h"
#include "src/jobs/job_manager.h"
#include "src/testing/fakes.h"
#include "src/testing/harness.h"

namespace tavrin::jobs {

// Polls until `ready` holds (bounded); returns whether it held.
inline bool Eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 3000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// Like Eventually, for waits that a deadlock would make endless: failing,
// it ends the test program rather than hang on joining the stuck threads.
inline void Require(const std::function<bool()>& ready, const std::string& what) {
  if (Eventually(ready)) return;
  std::cerr << "FAILED: " << what << " never happened (a deadlock?)\n";
  std::_Exit(1);
}

class JobManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = tavrin::testing::ScopedTempDir::Create("tavrin-jm-");
    ASSERT_TRUE(dir.ok());
    dir_ = std::make_unique<tavrin::testing::ScopedTempDir>(*std::move(dir));
    auto ledger = core::Ledger::Open(dir_->File("jobs.db"));
    ASSERT_TRUE(ledger.ok()) << ledger.status();
    ledger_ = *std::move(ledger);
    script_ = dir_->File("train.py");
    std::ofstream(script_) << "print(1)\n";
    job_ = core::Job{script_, {{"numpy", "1.26.4"}}, "3.8"};
    options_.state_dir = dir_->path();
    options_.destroy_backoff = std::chrono::milliseconds(0);
    options_.echo_to_stdio = false;
  }

  std::unique_ptr<JobManager> Manager() {
    return std::make_unique<JobManager>(&backend_, ledger_.get(), options_);
  }

  // Makes every job's script run block until the job is cancelled.
  void BlockInScript() {
    backend_.configure = [](tavrin::testing::FakeProvider&, tavrin::testing::FakeRunner& runner,
                            const core::JobContext&) {
      runner.script_result = absl::CancelledError("killed");
      runner.on_call = [](const std::string& op, core::Console& console) {
        if (op == "Script") console.cancel->WaitFor(std::chrono::minutes(5));
      };
    };
  }

  std::unique_ptr<tavrin::testing::ScopedTempDir> dir_;
  std::unique_ptr<core::Ledger> ledger_;
  std::string script_;
  core::Job job_;
  JobManagerOptions options_;
  tavrin::testing::FakeBackend backend_;
};

}  // namespace tavrin::jobs

#endif  // TAVRIN_JOBS_JOB_MANAGER_FIXTURE_H_
