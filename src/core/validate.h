// Checks on a job's values before anything is launched. Every value that ends
// up in a remote shell command is checked here against a strict pattern, so
// none can change what the command does.
#ifndef TAVRIN_CORE_VALIDATE_H_
#define TAVRIN_CORE_VALIDATE_H_

#include <map>
#include <string>
#include <vector>
#include "absl/strings/string_view.h"

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "src/core/job.h"

namespace tavrin::core {

// "3.8.5" gives "3.8"; "3.10" stays. INVALID_ARGUMENT unless the version has
// at least two dot-separated components that are all digits.
absl::StatusOr<std::string> NormalizePythonVersion(absl::string_view version);

// OK when `version` is "digits.digits".
absl::Status ValidatePythonVersion(absl::string_view version);

// OK for a valid Python distribution name: letters, digits, ".", "_", "-",
// starting and ending with a letter or digit.
absl::Status ValidatePackageName(absl::string_view name);

// OK for an exact version string: letters, digits and . ! + _ - only,
// starting with a letter or digit.
absl::Status ValidatePackageVersion(absl::string_view name,
                                    absl::string_view version);

// OK when `path` names a regular file this process can read.
absl::Status ValidateScript(const std::string& path);

// OK when no argument holds a NUL byte (nothing else is refused: arguments
// travel quoted or as argv words).
absl::Status ValidateArguments(const std::vector<std::string>& arguments);

// True for the names bash keeps read-only or gives a meaning of its own
// (UID, EUID, PPID, SHELLOPTS, BASH_*, RANDOM, SECONDS, ...), which a job's
// values cannot set.
bool IsShellReservedName(absl::string_view name);

// OK when every key is a shell identifier ([A-Za-z_][A-Za-z0-9_]*) that
// IsShellReservedName does not hold, and no value holds a NUL byte.
// Messages name keys, never values.
absl::Status ValidateEnvironment(const std::map<std::string, std::string>& env);

// OK for a download path: relative, not empty, no ".." component, no line
// break or NUL.
absl::Status ValidateDownloadPath(absl::string_view path);

// Each path as ValidateDownloadPath wants it, and no two overlapping: the
// same path twice, or one inside another ("out" and "out/run1", or "." and
// anything), is INVALID_ARGUMENT naming both.
absl::Status ValidateDownloadPaths(const std::vector<std::string>& paths);

// OK for the user's instance tags: keys 1-128 characters, values at most
// 256, no key starting with "aws:" (reserved by AWS), and none of tavrin's
// own keys ("Name" and "tavrin:..."), which a user may not override.
absl::Status ValidateTags(const std::map<std::string, std::string>& tags);

// OK for an empty value, or a comma-separated list of instance types, each
// like "t3.micro" (lower-case letters, digits, "-" and one or more
// "."-separated parts), none twice; blanks around a comma are allowed.
absl::Status ValidateInstanceType(absl::string_view type);

// The instance types of such a list, in order, blanks removed ("" gives
// none).
std::vector<std::string> InstanceTypes(absl::string_view list);

// The workdir is a readable directory and the script lies inside it (by
// path, as given).
absl::Status ValidateWorkdir(const std::string& workdir, const std::string& script);

// "" and "on-demand", "spot", "spot-with-fallback"; INVALID_ARGUMENT
// otherwise.
absl::StatusOr<SpotPolicy> ParseSpotPolicy(absl::string_view text);

// All of the above for one job. INVALID_ARGUMENT naming the first bad value.
absl::Status ValidateJob(const Job& job);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_VALIDATE_H_
