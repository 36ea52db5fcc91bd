// JobQueue: the jobs waiting for a slot, as plain records, and the order in
// which they get one.
//
// Every waiting job belongs to a group: a job submitted on its own is a
// group of its own, while many tasks submitted together may share one. The
// next job to start is the oldest waiting job of the group that runs the
// fewest jobs now (ties go to the group whose oldest waiting job came
// first). With single-job groups that is plain first come, first served; a
// group of many tasks shares the slots with jobs submitted after it instead
// of holding every slot until its last task has started. A group may also
// be capped: while it runs as many jobs as its cap, its waiting jobs wait
// on and later ones of other groups go ahead of them.
//
// Not thread-safe: the job manager keeps it under its own lock.
#ifndef TAVRIN_JOBS_JOB_QUEUE_H_
#define TAVRIN_JOBS_JOB_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace tavrin::jobs {

class JobQueue {
 public:
  // Adds a waiting job at the end of its group. `group_cap` > 0: the group
  // runs at most that many jobs at once (the latest push sets it). A job id
  // already queued is left where it is.
  void Push(const std::string& id, const std::string& group, int group_cap = 0);

  // Takes a waiting job out of the queue (cancelled, say). Returns false
  // when it was not waiting.
  bool Remove(const std::string& id);

  // Takes out the job that starts next and counts it as running in its
  // group; nullopt when nothing waits (or only jobs of groups at their cap).
  std::optional<std::string> PopNext();

  // A job of `group` that PopNext gave out has stopped running.
  void Ended(const std::string& group);

  // Whether PopNext would give a job now.
  bool HasStartable() const { return !ranks_.empty(); }

  // The number of waiting jobs (those of capped groups included).
  size_t size() const { return jobs_.size(); }
  bool empty() const { return jobs_.empty(); }

 private:
  struct Group {
    // Waiting jobs by arrival.
    std::map<uint64_t, std::string> waiting;
    int running = 0;
    int cap = 0;  // 0: none
  };
  // The order in which groups are served: fewest running, then the oldest
  // waiting job.
  using Rank = std::tuple<int, uint64_t, std::string>;
  struct Place {
    std::string group;
    uint64_t seq;
  };

  // The group's rank while it has waiting jobs and is below its cap.
  static std::optional<Rank> RankOf(const std::string& name, const Group& group);
  // Re-ranks `name` after a change that turned its rank from `before`.
  void Rerank(const std::string& name, const std::optional<Rank>& before);

  uint64_t next_seq_ = 0;
  std::unordered_map<std::string, Group> groups_;
  std::unordered_map<std::string, Place> jobs_;
  std::set<Rank> ranks_;
};

}  // namespace tavrin::jobs

#endif  // TAVRIN_JOBS_JOB_QUEUE_H_
