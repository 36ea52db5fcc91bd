// Fargate's task sizes, as the Batch and ECS documentation list them.
#include "src/batch/fargate.h"

#include <algorithm>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace tavrin::batch {
namespace {

// One vCPU value and the memory it may be paired with. `vcpus` is also the spelling that
// ChooseFargateSize returns.
struct Row {
  const char* vcpus;
  // Memory from `low` to `high` MiB in steps of `step`; an explicit list
  // when `step` is 0.
  int low;
  int high;
  int step;
  std::vector<int> listed;
};

// Built on first use and kept for the life of the process, so the Row pointers FindRow returns
// stay valid. The rows go up in vCPUs, which the search by memory alone relies on.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"0.25", 0, 0, 0, {512, 1024, 2048}},
      {"0.5", 1024, 4096, 1024, {}},
      {"1", 2048, 8192, 1024, {}},
      {"2", 4096, 16384, 1024, {}},
      {"4", 8192, 30720, 1024, {}},
      {"8", 16384, 61440, 4096, {}},
      {"16", 32768, 122880, 8192, {}},
  };
  return rows;
}

bool Allows(const Row& row, int memory) {
  // Also keeps a `step` of 0 away from the remainder below.
  if (row.step == 0) {
    return std::find(row.listed.begin(), row.listed.end(), memory) != row.listed.end();
  }
  // Steps count from `low`. For 8 vCPUs, 20000 - 16384 = 3616 is no multiple of 4096, so 20000 is
  // refused, while 20480 is taken.
  return memory >= row.low && memory <= row.high && (memory - row.low) % row.step == 0;
}

// Takes the first listed value, so a row's list must stay in ascending order.
int Smallest(const Row& row) { return row.step == 0 ? row.listed.front() : row.low; }

std::string Describe(const Row& row) {
  if (row.step == 0) {
    std::vector<std::string> listed;
    for (int m : row.listed) listed.push_back(absl::StrCat(m));
    return absl::StrCat(row.vcpus, " vCPU: ", absl::StrJoin(listed, ", "), " MiB");
  }
  return absl::StrCat(row.vcpus, " vCPU: ", row.low, "-", row.high, " MiB in steps of ",
                      row.step);
}

// "1", "1.0", ".5" and "0.50" all name a row's value.
const Row* FindRow(absl::string_view vcpus) {
  double wanted = 0;
  if (!absl::SimpleAtod(vcpus, &wanted)) return nullptr;
  for (const Row& row : Rows()) {
    double value = 0;
    (void)absl::SimpleAtod(row.vcpus, &value);
    // Exact comparison works because both sides are parsed by the same function and the table's
    // values are exact in binary. "nan" parses but equals no row.
    if (value == wanted) return &row;
  }
  return nullptr;
}

// Every refusal goes through here, so each message ends with the whole size table.
absl::Status Invalid(absl::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat(
      what, "; Fargate takes these sizes (--cpus and --memory):\n", FargateSizeTable()));
}

}  // namespace

std::string FargateSizeTable() {
  std::vector<std::string> lines;
  for (const Row& row : Rows()) lines.push_back(absl::StrCat("  ", Describe(row)));
  return absl::StrJoin(lines, "\n");
}

// An empty `vcpus` and a `memory_mib` of 0 mean "not given". The two one-sided cases return early;
// what reaches the end has both values given or neither.
absl::StatusOr<FargateSize> ChooseFargateSize(absl::string_view vcpus, int memory_mib,
                                              const FargateSize& defaults) {
  if (memory_mib < 0) return Invalid(absl::StrCat("invalid memory ", memory_mib, " MiB"));
  const Row* row = nullptr;
  if (!vcpus.empty()) {
    row = FindRow(vcpus);
    if (row == nullptr) {
      // The text comes from the job, so it is cut to 32 bytes and unprintable bytes are escaped
      // before it goes into the message.
      return Invalid(absl::StrCat("Fargate has no size of \"",
                                  absl::CHexEscape(vcpus.substr(0, 32)), "\" vCPUs"));
    }
  }
  if (row != nullptr && memory_mib == 0) {
    // With a default of 2048 MiB, "0.5" keeps 2048, but "4" starts at 8192 and so gets 8192.
    const int memory = Allows(*row, defaults.memory_mib) ? defaults.memory_mib : Smallest(*row);
    return FargateSize{row->vcpus, memory};
  }
  if (row == nullptr && memory_mib > 0) {
    // The default vCPUs are tried first, so memory that fits them does not move the job to a
    // smaller row.
    const Row* fallback = FindRow(defaults.vcpus);
    if (fallback != nullptr && Allows(*fallback, memory_mib)) {
      return FargateSize{fallback->vcpus, memory_mib};
    }
    // The first row that fits has the fewest vCPUs: 16384 MiB is over the 8192 limit of "1" and
    // lands on "2".
    for (const Row& r : Rows()) {
      if (Allows(r, memory_mib)) return FargateSize{r.vcpus, memory_mib};
    }
    return Invalid(absl::StrCat("no Fargate size has ", memory_mib, " MiB"));
  }
  if (row == nullptr) row = FindRow(defaults.vcpus);
  if (memory_mib == 0) memory_mib = defaults.memory_mib;
  // `row` is null here only when the default vCPUs name no row. The defaults are checked like a
  // job's own values.
  if (row == nullptr || !Allows(*row, memory_mib)) {
    return Invalid(absl::StrCat(row == nullptr ? std::string(defaults.vcpus) : row->vcpus,
                                " vCPU with ", memory_mib, " MiB is not a Fargate size"));
  }
  // Returns the table's spelling, so ".25" comes back as "0.25".
  return FargateSize{row->vcpus, memory_mib};
}

}  // namespace tavrin::batch
