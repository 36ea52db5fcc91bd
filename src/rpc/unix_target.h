// The gRPC target for the daemon's UNIX socket, spelled the same way by the
// daemon that serves it and the client that connects to it.
#ifndef TAVRIN_RPC_UNIX_TARGET_H_
#define TAVRIN_RPC_UNIX_TARGET_H_

#include <string>

#include "absl/strings/string_view.h"

namespace tavrin::rpc {

// "unix:" followed by `path`, relative or absolute, with any run of
// leading slashes taken as one (as the kernel takes it). Never fails; an
// empty path gives "unix:", which gRPC refuses when it is used.
std::string UnixTarget(absl::string_view path);

}  // namespace tavrin::rpc

#endif  // TAVRIN_RPC_UNIX_TARGET_H_
