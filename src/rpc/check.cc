/*
 * Copies a Check request's job into the form the back end takes, and the back end's results into
 * the reply. Nothing is validated on the way in; on the way out details and fixes are made valid
 * UTF-8, as protobuf requires of string fields.
 */
#include "src/rpc/check.h"

#include "src/util/utf8.h"

namespace tavrin::rpc {

core::Job CheckJobFromRequest(const service::CheckRequest& request) {
  core::Job job;
  if (!request.has_job()) return job;
  const service::Job& wire = request.job();
  job.script = wire.script();
  job.python_version = wire.pythonversion();
  for (const auto& [name, pin] : wire.pythonpackages()) job.python_dependencies[name] = pin;
  return job;
}

void FillCheckReply(const std::string& backend, const core::CheckResults& results,
                    service::CheckReply* reply) {
  reply->set_backend(backend);
  for (const core::CheckResult& result : results) {
    service::CheckResult* out = reply->add_results();
    out->set_name(result.name);
    out->set_passed(result.passed);
    // Details quote programs' output (a version line, say).
    out->set_detail(ValidUTF8(result.detail));
    out->set_fix(ValidUTF8(result.fix));
  }
}

}  // namespace tavrin::rpc
