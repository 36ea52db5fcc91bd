// Logging set-up shared by the daemon and the client.
#include "src/util/log.h"

#include <cstdlib>
#include <memory>

#include "grpc/support/log.h"
#include "spdlog/sinks/stdout_sinks.h"

namespace tavrin {
namespace {

void DropGRPCLog(gpr_log_func_args* /*args*/) {}

}  // namespace

void InitLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto logger = spdlog::stderr_logger_mt("tavrin");
    logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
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

void LogLine(absl::string_view message) {
  spdlog::info("{}", std::string_view(message.data(), message.size()));
}

}  // namespace tavrin
