// The loss travels as a status payload, so that every step that adds its
// name to an error keeps it.
#include "src/core/node_loss.h"

#include "absl/strings/cord.h"

namespace tavrin::core {
namespace {

constexpr char kNodeLossPayload[] = "tavrin.dev/node-loss";

}  // namespace

absl::string_view NodeLossName(NodeLoss loss) {
  switch (loss) {
    case NodeLoss::kSpotReclaim:
      return "spot-reclaim";
    case NodeLoss::kNodeLost:
      return "node-lost";
    case NodeLoss::kNone:
      break;
  }
  return "";
}

absl::Status WithNodeLoss(absl::Status status, NodeLoss loss) {
  if (status.ok() || loss == NodeLoss::kNone) return status;
  status.SetPayload(kNodeLossPayload, absl::Cord(NodeLossName(loss)));
  return status;
}

NodeLoss NodeLossOf(const absl::Status& status) {
  const auto mark = status.GetPayload(kNodeLossPayload);
  if (!mark.has_value()) return NodeLoss::kNone;
  if (*mark == NodeLossName(NodeLoss::kSpotReclaim)) return NodeLoss::kSpotReclaim;
  if (*mark == NodeLossName(NodeLoss::kNodeLost)) return NodeLoss::kNodeLost;
  return NodeLoss::kNone;
}

}  // namespace tavrin::core
