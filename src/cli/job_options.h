// The per-job options of `tavrin run` that need reading beyond the flag
// parser: environment variables (-e KEY=VALUE, -e KEY, --env-file), tags
// (--tag KEY=VALUE), sizes (--max-upload 500M) and the script's arguments
// after "--". Messages name keys and lines, never values: environment
// values are secrets.
#ifndef TAVRIN_CLI_JOB_OPTIONS_H_
#define TAVRIN_CLI_JOB_OPTIONS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace tavrin::cli {

// Looks a variable up in the client's own environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Adds one -e argument: "KEY=VALUE", or "KEY" whose value comes from
// `lookup` (as `docker run -e KEY` does). INVALID_ARGUMENT for a key that is
// not a shell identifier or a KEY that is not set.
absl::Status AddEnvArgument(absl::string_view argument, const EnvLookup& lookup,
                            std::map<std::string, std::string>& env);

// Adds the variables of an env file's text: "KEY=VALUE" lines, blank lines
// and "#" comment lines; a value wholly inside matching single or double
// quotes loses them. `name` is used in messages ("vars.env:3: ...").
absl::Status ParseEnvFile(absl::string_view text, absl::string_view name,
                          std::map<std::string, std::string>& env);

// Reads and parses an env file; INVALID_ARGUMENT when it cannot be read.
absl::Status ReadEnvFile(const std::string& path,
                         std::map<std::string, std::string>& env);

// Adds one "KEY=VALUE" --tag (the value may be empty).
absl::Status AddTag(absl::string_view argument,
                    std::map<std::string, std::string>& tags);

// "2G", "500M", "10k", "1234" (bytes; K/M/G/T are powers of 1024, an
// optional trailing "B" or "iB" allowed).
absl::StatusOr<int64_t> ParseByteSize(absl::string_view text);

// A --memory value in MiB: a bare number is MiB (as Batch takes it);
// "4G", "512M" are sizes as ParseByteSize reads them, in whole MiB.
absl::StatusOr<int> ParseMemoryMiB(absl::string_view text);

// Splits `tavrin ... run SCRIPT [options] -- ARGS...` at the first "--"
// after the word "run": the part before goes to the flag parser, the part
// after is the script's arguments, exactly as given.
void SplitScriptArguments(const std::vector<std::string>& argv,
                          std::vector<std::string>& options,
                          std::vector<std::string>& script_arguments);

}  // namespace tavrin::cli

#endif  // TAVRIN_CLI_JOB_OPTIONS_H_
