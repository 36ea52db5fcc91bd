// How a node can go away under a job without the job or the user ending it:
// EC2 takes a spot node back, or the node stops answering (its SSH
// connection is lost, or EC2 ends it before it is ready). The runner marks
// the error it returns with the loss, RunJob carries the mark into the
// job's result, and a job may ask to be run again after such a loss.
#ifndef TAVRIN_CORE_NODE_LOSS_H_
#define TAVRIN_CORE_NODE_LOSS_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace tavrin::core {

enum class NodeLoss {
  kNone,
  kSpotReclaim,  // EC2 took the spot node back
  kNodeLost,     // the node stopped answering, or EC2 ended it unready
};

// "spot-reclaim", "node-lost"; "" for kNone.
absl::string_view NodeLossName(NodeLoss loss);

// `status` (code, message and payloads kept) marked as ending because the
// node was lost this way; an OK status stays OK.
absl::Status WithNodeLoss(absl::Status status, NodeLoss loss);

// The loss `status` was marked with; kNone when it was not.
NodeLoss NodeLossOf(const absl::Status& status);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_NODE_LOSS_H_
