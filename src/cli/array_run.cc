// The array's stream is read on the calling thread; a thread of its own
// waits for Ctrl-C, as for a single job. Off a terminal the summary is a
// plain line, printed when the counts changed but at most every few
// seconds, so that a log of a long sweep stays short.
#include "src/cli/array_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "src/cli/display.h"
#include "src/util/utf8.h"

namespace tavrin::cli {
namespace {

// Both codes lie above 100, the highest count ArrayExitStatus returns, so a script can tell them
// from a number of tasks.
constexpr int kTavrinFailed = 125;
constexpr int kInterrupted = 130;
// Off a terminal, the summary line is printed at most this often.
constexpr auto kPlainSummaryEvery = std::chrono::seconds(10);

// Shared between the stream reader and the signal thread, which may outlive
// RunArray (it is blocked in sigwait) and so holds its own reference.
struct ArraySession {
  ArraySession(bool fancy, bool verbose) : display(fancy, verbose) {}
  absl::Mutex mu;
  // Empty until the daemon accepts the array, which is how WatchInterrupts knows there is no id to
  // cancel yet.
  std::string array_id ABSL_GUARDED_BY(mu);
  int task_count ABSL_GUARDED_BY(mu) = 0;
  int interrupts ABSL_GUARDED_BY(mu) = 0;
  bool done ABSL_GUARDED_BY(mu) = false;
  // Not guarded by mu: gRPC lets TryCancel be called from another thread while the reader is
  // blocked in Read.
  grpc::ClientContext context;
  Display display;
};

// The signals must already be blocked in the process's threads, or sigwait may never see them. The
// arguments are copies because this detached thread can outlive the caller's own.
void WatchInterrupts(std::shared_ptr<ArraySession> session, ArrayRunOptions options,
                     sigset_t signals) {
  while (true) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) return;
    std::string id;
    int interrupts;
    int tasks;
    {
      absl::MutexLock lock(&session->mu);
      // Once the stream has ended, a signal is taken and dropped uncounted, since RunArray has
      // already read the count it decides by.
      if (session->done) continue;
      interrupts = ++session->interrupts;
      // Copied out so that the CancelJob call below runs without the lock; otherwise the reader
      // could wait on it to store the id or to finish.
      id = session->array_id;
      tasks = session->task_count;
    }
    // The first signal with a known id asks the daemon to cancel and leaves the stream open, so
    // RunArray still sees the array end. A first signal before acceptance, or any later one, cuts
    // the stream instead, which ends the Read loop.
    if (interrupts == 1 && !id.empty()) {
      session->display.Note(absl::StrCat("cancelling array ", id, " (", tasks,
                                         " task(s)); terminating its nodes (press Ctrl-C "
                                         "again to stop waiting)"));
      std::unique_ptr<service::Daemon::Stub> stub = options.connect();
      grpc::ClientContext ctx;
      // Without a deadline, an unresponsive daemon could hold this thread here and a second Ctrl-C
      // would never be taken.
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      service::CancelJobRequest request;
      request.set_jobid(id);
      service::CancelJobReply reply;
      // The daemon also cancels an array whose stream goes away.
      if (!stub->CancelJob(&ctx, request, &reply).ok()) session->context.TryCancel();
    } else {
      session->display.Note(interrupts == 1
                                ? "cancelling the array before it started"
                                : "not waiting any longer; the daemon still terminates the nodes");
      session->context.TryCancel();
    }
  }
}

// A task that did not succeed, as one line and its last output lines.
void ShowTaskEnd(Display& display, const service::TaskEnded& t) {
  std::string what;
  if (t.state() == "cancelled") return;  // counted in the summary
  // The exit code is used only when the script ran. Such a task gives, for example, "task 3 (job
  // j3) failed: exited with code 2", with the error text appended if there is one.
  if (t.scriptran()) {
    what = absl::StrCat("exited with code ", t.exitcode());
  } else {
    what = t.state() == "timed out" ? "timed out" : "did not run its script";
  }
  display.Note(absl::StrCat("task ", t.index(), " (job ", t.jobid(), ") ", t.state(), ": ",
                            what, t.error().empty() ? "" : absl::StrCat(": ", t.error())));
  if (t.lastoutput().empty()) return;
  for (absl::string_view line : absl::StrSplit(t.lastoutput(), '\n')) {
    // Blank lines are dropped, including the empty piece that splitting leaves after a final line
    // break.
    if (!line.empty()) display.Note(absl::StrCat("  | ", line));
  }
}

}  // namespace

std::string ArraySummary(const service::ArrayProgress& p) {
  return absl::StrCat(p.queued(), " queued · ", p.running(), " running · ", p.succeeded(),
                      " succeeded · ", p.failed(), " failed");
}

int ArrayExitStatus(const service::ArrayProgress& tasks, bool any_script_ran, bool any_error) {
  // Queued and running tasks count against success too, so an array that ended before running
  // everything does not return 0.
  if (tasks.failed() == 0 && tasks.queued() == 0 && tasks.running() == 0) return 0;
  if (!any_script_ran && any_error) return kTavrinFailed;
  // The cap keeps counts clear of 125 and 130, and 250 failures give 100. A shell sees only the
  // low eight bits of a status, so an uncapped 256 would read as success.
  return std::clamp(tasks.failed() + tasks.queued() + tasks.running(), 1, 100);
}

int RunArray(service::Daemon::Stub& stub, const service::LaunchArrayRequest& request,
             const ArrayRunOptions& options, sigset_t signals) {
  auto session = std::make_shared<ArraySession>(options.fancy, options.verbose);
  // Started before the call is opened, so an early Ctrl-C is also taken. It is detached because a
  // join would wait on sigwait, possibly forever.
  std::thread(WatchInterrupts, session, options, signals).detach();
  std::unique_ptr<grpc::ClientReader<service::ArrayEvent>> reader =
      stub.LaunchArray(&session->context, request);
  Display& display = session->display;
  const auto started = std::chrono::steady_clock::now();
  // Set one full interval back so that the first summary is printed at once.
  auto last_plain = started - kPlainSummaryEvery;
  std::string last_summary;
  auto show = [&](const service::ArrayProgress& p) {
    const std::string summary = ArraySummary(p);
    if (options.fancy) {
      display.Status(summary);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // A change inside the interval is not remembered as shown, so a later progress event can still
    // print it. With a line at 0 s and a change at 4 s, the first event from 10 s on prints the
    // counts of that moment.
    if (summary == last_summary || now - last_plain < kPlainSummaryEvery) return;
    last_plain = now;
    last_summary = summary;
    display.Note(absl::StrCat(summary, ", ",
                              FormatElapsed(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  now - started))));
  };
  service::ArrayEvent event;
  std::string array_id;
  service::ArrayProgress latest;
  std::string end_state;
  bool finished = false;
  bool any_script_ran = false;
  bool any_error = false;
  // Read returns false however the stream ends; only Finish below tells why, and it must come
  // after the last Read.
  while (reader->Read(&event)) {
    switch (event.event_case()) {
      case service::ArrayEvent::kAccepted: {
        array_id = event.accepted().arrayid();
        const int count = event.accepted().taskjobids_size();
        {
          // From here on, a first Ctrl-C cancels by id instead of cutting the stream.
          absl::MutexLock lock(&session->mu);
          session->array_id = array_id;
          session->task_count = count;
        }
        if (request.detach()) {
          // Standard output gets the id alone, so a script can capture it. The loop goes on
          // reading until the daemon closes the stream.
          std::cout << array_id << "\n" << std::flush;
        } else {
          display.Note(absl::StrCat("array ", array_id, ": ", count, " task(s); `tavrin jobs ",
                                    array_id, "` lists them, Ctrl-C cancels them all"));
        }
        break;
      }
      case service::ArrayEvent::kWarning:
        display.Note(absl::StrCat("warning: ", event.warning()));
        break;
      case service::ArrayEvent::kProgress:
        latest = event.progress();
        show(latest);
        break;
      case service::ArrayEvent::kTaskEnded: {
        const service::TaskEnded& t = event.taskended();
        // Gathered over all tasks for ArrayExitStatus, because the progress counts do not say
        // whether a script ran or why a task failed.
        any_script_ran = any_script_ran || t.scriptran();
        any_error = any_error || t.state() == "error";
        if (t.state() != "succeeded") ShowTaskEnd(display, t);
        break;
      }
      case service::ArrayEvent::kTask: {
        const service::JobEvent& e = event.task().event();
        if (e.has_output()) {
          display.Output(e.output().stream() == service::OutputChunk::STDERR, e.output().data(),
                         e.output().phase() != service::RUNNING);
        } else if (e.has_progress()) {
          display.Progress(e.progress());
        }
        break;
      }
      case service::ArrayEvent::kFinished:
        latest = event.finished().tasks();
        end_state = event.finished().state();
        finished = true;
        break;
      default:
        break;
    }
  }
  const grpc::Status status = reader->Finish();
  int interrupts;
  {
    absl::MutexLock lock(&session->mu);
    // Setting done and reading the count under one lock means a signal is either counted and gives
    // 130, or dropped by WatchInterrupts.
    session->done = true;
    interrupts = session->interrupts;
  }
  // The last line below carries the final counts.
  display.Stop();
  // Checked before the status, because a stream cut by Ctrl-C ends in an error that would
  // otherwise be reported as trouble with the daemon.
  if (interrupts > 0) {
    if (finished) {
      std::cerr << "tavrin: array " << array_id << " cancelled; no node was left running\n";
    }
    return kInterrupted;
  }
  // A detached run needs no finished event: an id and a clean end of the stream are enough.
  if (request.detach() && !array_id.empty() && status.ok()) return 0;
  if (!finished) {
    std::cerr << "tavrin: " << options.describe_error(status) << "\n";
    return kTavrinFailed;
  }
  std::cerr << "tavrin: array " << array_id << " " << end_state << ": "
            << ArraySummary(latest) << " in "
            << FormatElapsed(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started))
            << "\n";
  return ArrayExitStatus(latest, any_script_ran, any_error);
}

}  // namespace tavrin::cli
