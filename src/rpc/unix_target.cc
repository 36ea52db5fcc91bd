#include "src/rpc/unix_target.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"

namespace tavrin::rpc {

std::string UnixTarget(absl::string_view path) {
  // gRPC reads "unix://x/..." as a URI whose authority is "x", so a path
  // given as "//tmp/d.sock" would name a host "tmp" and never connect.
  while (absl::StartsWith(path, "//")) path.remove_prefix(1);
  return absl::StrCat("unix:", path);
}

}  // namespace tavrin::rpc
