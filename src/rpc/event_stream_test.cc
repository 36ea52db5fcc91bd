#include "src/rpc/event_stream.h"

#include <filesystem>
#include <functional>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/jobs/job_manager.h"
#include "src/testing/harness.h"

namespace tavrin::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Plays a job's part: appends each chunk to its log file before handing it
// to the stream, as the job manager's ledger sink does.
class FakeJob {
 public:
  explicit FakeJob(EventStream& stream) : stream_(stream) {
    auto dir = tavrin::testing::ScopedTempDir::Create("tavrin-stream-");
    EXPECT_TRUE(dir.ok());
    dir_ = std::make_unique<tavrin::testing::ScopedTempDir>(*std::move(dir));
    log_ = dir_->File("j.log");
    setup_log_ = dir_->File("j.setup.log");
    stream_.Accepted("jtest", log_, setup_log_);
  }

  void Out(core::Phase phase, core::OutputStream which, const std::string& data) {
    std::ofstream(jobs::LogChannel(phase) == 0 ? log_ : setup_log_,
                  std::ios::binary | std::ios::app)
        << data;
    stream_.Output(phase, which, data);
  }

  const std::string& log() const { return log_; }

 private:
  EventStream& stream_;
  std::unique_ptr<tavrin::testing::ScopedTempDir> dir_;
  std::string log_, setup_log_;
};

// What a reader saw: output per phase and stream, and the other events as
// short texts in order ("phase:5", "end:5", "warn", "finished", "out").
struct Seen {
  std::string setup, out, err;
  std::vector<std::string> events;

  void Add(const service::JobEvent& e) {
    switch (e.event_case()) {
      case service::JobEvent::kOutput:
        if (e.output().phase() == service::SETTING_UP) {
          setup += e.output().data();
        } else if (e.output().stream() == service::OutputChunk::STDERR) {
          err += e.output().data();
        } else {
          out += e.output().data();
        }
        if (events.empty() || events.back() != "out") events.push_back("out");
        break;
      case service::JobEvent::kPhase:
        events.push_back(absl::StrCat(e.phase().ended() ? "end:" : "phase:",
                                      e.phase().phase()));
        break;
      case service::JobEvent::kWarning:
        events.push_back("warn");
        break;
      case service::JobEvent::kFinished:
        events.push_back("finished");
        break;
      default:
        break;
    }
  }
};

// A job's whole life: set-up output, then the script's output in runs of
// stdout and stderr, then the end; `after_line` (when set) runs after each
// line of the script's output with the output bytes written so far. Returns
// what a reader must see.
Seen RunJob(EventStream& stream, FakeJob& job,
            const std::function<void(int line, size_t written)>& after_line = nullptr) {
  Seen want;
  stream.PhaseStarted(core::Phase::kSettingUp);
  for (int i = 0; i < 200; ++i) {
    const std::string line = absl::StrCat("pip line ", i, "\n");
    job.Out(core::Phase::kSettingUp, core::OutputStream::kStdout, line);
    want.setup += line;
  }
  stream.PhaseEnded(core::Phase::kSettingUp, absl::OkStatus());
  stream.PhaseStarted(core::Phase::kRunning);
  for (int i = 0; i < 5000; ++i) {
    const bool is_err = i % 50 >= 47;
    const std::string line = absl::StrCat(is_err ? "warning " : "line ", i, "\n");
    job.Out(core::Phase::kRunning,
            is_err ? core::OutputStream::kStderr : core::OutputStream::kStdout, line);
    (is_err ? want.err : want.out) += line;
    if (after_line) after_line(i, want.setup.size() + want.out.size() + want.err.size());
  }
  stream.Progress("progress text");
  stream.PhaseEnded(core::Phase::kRunning, absl::OkStatus());
  stream.Warning("a warning");
  core::JobResult result;
  stream.Finished(result);
  stream.Close();
  want.events = {"phase:3", "out", "end:3", "phase:5", "out", "end:5", "warn", "finished"};
  return want;
}

// However far behind the reader falls, and whenever it reads, it gets every
// byte once, in order, each on its own stream, with the events that came
// after the output after it.
TEST(EventStreamTest, AReaderThatFallsBehindStillGetsEverythingInOrderOnce) {
  struct Case {
    std::string name;
    size_t cap;
    bool read_while_running;
    // Lines of output after which the reader, between, takes 20 events.
    std::set<int> read_some_after = {};
  } cases[] = {
      {"reader keeps up", 64 << 20, true},
      {"reader reads only at the end, far over the cap", 4096, false},
      {"reader reads along, now and then behind", 2048, true},
      // Missed output, then queued output, then missed output again while
      // the first is still unread: two stretches, not one.
      {"reader reads a little now and then", 2048, false, {60, 1060}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventStream stream({.max_queued_bytes = c.cap, .read_chunk = 1000});
    FakeJob job(stream);
    Seen seen;
    std::thread reader;
    auto read_all = [&] {
      service::JobEvent e;
      while (stream.Next(&e)) seen.Add(e);
    };
    // Takes up to 20 events, never waiting: only while output is unread.
    auto read_some = [&](int line, size_t written) {
      if (c.read_some_after.count(line) == 0) return;
      service::JobEvent e;
      for (int i = 0; i < 20 && seen.setup.size() + seen.out.size() + seen.err.size() < written;
           ++i) {
        if (stream.Next(&e)) seen.Add(e);
      }
    };
    if (c.read_while_running) reader = std::thread(read_all);
    Seen want = RunJob(stream, job, read_some);
    if (c.read_while_running) {
      reader.join();
    } else {
      read_all();
    }
    EXPECT_EQ(seen.setup, want.setup);
    EXPECT_EQ(seen.out, want.out);
    EXPECT_EQ(seen.err, want.err);
    // Runs of output interleave freely with one another, never with events.
    std::vector<std::string> events;
    for (const std::string& e : seen.events) {
      if (e != "out" || events.empty() || events.back() != "out") events.push_back(e);
    }
    EXPECT_EQ(events, want.events);
  }
}

// A reader that fell behind gets the output so far while the job still
// runs, not only once it ends.
TEST(EventStreamTest, MissedOutputIsReadBackWhileTheJobRuns) {
  EventStream stream({.max_queued_bytes = 1024, .read_chunk = 512});
  FakeJob job(stream);
  std::string written;
  for (int i = 0; i < 1000; ++i) {
    const std::string line = absl::StrCat("line ", i, "\n");
    job.Out(core::Phase::kRunning, core::OutputStream::kStdout, line);
    written += line;
  }
  Seen seen;
  service::JobEvent e;
  while (seen.out.size() < written.size() && stream.Next(&e)) seen.Add(e);
  EXPECT_EQ(seen.out, written);
}

// Output the log no longer holds is not waited for: the reader is told how
// much is missing and goes on.
TEST(EventStreamTest, OutputMissingFromTheLogIsAWarningNotAHang) {
  EventStream stream({.max_queued_bytes = 256, .read_chunk = 4096});
  FakeJob job(stream);
  std::string written;
  for (int i = 0; i < 100; ++i) {
    const std::string line = absl::StrCat(std::string(95, 'x'), absl::Dec(i, absl::kZeroPad3), "\n");
    job.Out(core::Phase::kRunning, core::OutputStream::kStdout, line);
    written += line;
  }
  std::filesystem::resize_file(job.log(), 1000);
  stream.Finished(core::JobResult{});
  stream.Close();
  Seen seen;
  std::string warning;
  service::JobEvent e;
  while (stream.Next(&e)) {
    seen.Add(e);
    if (e.has_warning()) warning = e.warning();
  }
  EXPECT_EQ(seen.out, written.substr(0, 1000));
  EXPECT_THAT(warning, HasSubstr(absl::StrCat(written.size() - 1000,
                                             " bytes of the job's output could "
                                             "not be read back")));
  EXPECT_EQ(seen.events.back(), "finished");
}

// Once the caller is gone nothing more is kept for it.
TEST(EventStreamTest, AGoneCallerGetsNothingMore) {
  EventStream stream;
  FakeJob job(stream);
  job.Out(core::Phase::kRunning, core::OutputStream::kStdout, "before\n");
  stream.MarkClientGone();
  job.Out(core::Phase::kRunning, core::OutputStream::kStdout, "after\n");
  stream.Finished(core::JobResult{});
  stream.Close();
  service::JobEvent e;
  EXPECT_FALSE(stream.Next(&e));
  EXPECT_TRUE(stream.client_gone());
}

// Texts a node can put into events (a quoted line in an error, a file name
// in a warning) arrive as valid UTF-8, so every event can be read by the
// caller; the script's own output stays the bytes it printed.
TEST(EventStreamTest, EventTextsAreValidUTF8AndOutputStaysRaw) {
  EventStream stream;
  FakeJob job(stream);
  const std::string raw = "caf\xE9 \xFF\xFE cut \xE2\x82";
  job.Out(core::Phase::kRunning, core::OutputStream::kStdout, raw);
  stream.Warning(raw);
  stream.Progress(raw);
  stream.PhaseEnded(core::Phase::kSettingUp, absl::FailedPreconditionError(raw));
  core::JobResult result;
  result.status = absl::UnavailableError(raw);
  result.downloads.push_back({raw, true, 1, 1});
  stream.Finished(result);
  stream.Close();
  service::JobEvent e;
  int texts = 0;
  while (stream.Next(&e)) {
    service::JobEvent read;
    ASSERT_TRUE(read.ParseFromString(e.SerializeAsString())) << e.DebugString();
    if (read.has_output()) {
      EXPECT_EQ(read.output().data(), raw);
      continue;
    }
    const std::string text = read.has_warning()    ? read.warning()
                             : read.has_progress() ? read.progress()
                             : read.has_phase()    ? read.phase().error()
                             : read.has_finished() ? read.finished().error()
                                                   : "";
    if (text.empty()) continue;
    EXPECT_EQ(text, "caf\uFFFD \uFFFD\uFFFD cut \uFFFD");
    ++texts;
    if (read.has_finished()) EXPECT_EQ(read.finished().downloads(0).path(), text);
  }
  EXPECT_EQ(texts, 4);
}

}  // namespace
}  // namespace tavrin::rpc
