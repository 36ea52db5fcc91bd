// How the client words prices and costs: `tavrin jobs`' cost column and
// total, the closing line of `tavrin run`, and `tavrin types`' table.
#ifndef TAVRIN_CLI_COST_TEXT_H_
#define TAVRIN_CLI_COST_TEXT_H_

#include <string>

#include "google/protobuf/repeated_ptr_field.h"
#include "zelto.pb.h"

namespace tavrin::cli {

// A job's cost cell: "$0.0017"; "-" while it has not ended or when it
// launched no node; "?" when its price could not be had.
std::string CostCell(const service::JobInfo& job);

// "total cost $0.0042" over the jobs listed, with ", and 2 job(s) of
// unknown price" when some ended without a known cost; "total cost
// unknown: ..." when none has one; "" when no listed job had a priced node
// (none launched, or on the local back end).
std::string CostTotal(const google::protobuf::RepeatedPtrField<service::JobInfo>& jobs);

// ", cost $0.0017" for `tavrin run`'s closing line; ", cost unknown" when a
// node was launched but its price could not be had; "" without a node.
std::string RunCostText(const service::JobFinished& finished);

// `tavrin types`' table: one line per type, cheapest first, and a closing
// line (the region, or why prices are missing). Every line ends with a line
// break.
std::string TypesTable(const service::ListInstanceTypesReply& reply);

}  // namespace tavrin::cli

#endif  // TAVRIN_CLI_COST_TEXT_H_
