// The wire carries a job's words (its script's path, arguments, variables,
// paths and tags) in proto `string` fields, which must hold UTF-8: a
// request with other bytes there cannot be read by the daemon. `tavrin run`
// refuses such a job itself, before anything is sent, naming the option.
#ifndef TAVRIN_CLI_REQUEST_TEXT_H_
#define TAVRIN_CLI_REQUEST_TEXT_H_

#include "absl/status/status.h"
#include "zelto.pb.h"

namespace tavrin::cli {

// OK when every text field of `job` is valid UTF-8. Otherwise
// INVALID_ARGUMENT naming the first that is not the way the user gave it
// ("argument 2 of the script", "the value of variable TOKEN", "--workdir ..."),
// never showing a variable's value.
absl::Status RequireUTF8Job(const service::Job& job);

}  // namespace tavrin::cli

#endif  // TAVRIN_CLI_REQUEST_TEXT_H_
