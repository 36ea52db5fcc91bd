// Logging set-up shared by the daemon and the client.
#include "src/util/log.h"

#include <cstdlib>
#include <memory>

#include "grpc/support/log.h"
#include "spdlog/sinks/base_sink.h"
#include "spdlog/sinks/stdout_sinks.h"
#include "src/util/async_output.h"
#include "src/util/utf8.h"

namespace tavrin {
namespace {

void DropGRPCLog(gpr_log_func_args* /*args*/) {}

// Formats a line as the logger's pattern says and queues it for standard
// error.
class QueuedStderrSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    AsyncStderr().Write(absl::string_view(line.data(), line.size()));
  }
  void flush_() override {}
};

constexpr char kPattern[] = "%Y/%m/%d %H:%M:%S %v";

}  // namespace

void InitLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto logger = spdlog::stderr_logger_mt("tavrin");
    logger->set_pattern(kPattern);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    // gRPC prints its own diagnostics (with a different format) on stderr;
    // they are noise for users unless they asked for them explicitly.
    if (std::getenv("GRPC_VERBOSITY") == nullptr &&
        std::getenv("GRPC_TRACE") == nullptr) {
      gpr_set_log_function(DropGRPCLog);
    }
  });
}

void LogWithoutWaiting() {
  auto logger = std::make_shared<spdlog::logger>("tavrin-queued",
                                                 std::make_shared<QueuedStderrSink>());
  logger->set_pattern(kPattern);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

void LogLine(absl::string_view message) {
  // A message may quote a node or a file name: the log holds text.
  const std::string text = ValidUTF8(message);
  spdlog::info("{}", std::string_view(text));
}

}  // namespace tavrin
