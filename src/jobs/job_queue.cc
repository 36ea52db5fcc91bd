// The queue keeps one ordered set of group ranks, so picking the next job,
// adding one and taking one out are each logarithmic in the number waiting:
// a cancelled job leaves at once however many wait.
#include "src/jobs/job_queue.h"

namespace tavrin::jobs {

std::optional<JobQueue::Rank> JobQueue::RankOf(const std::string& name,
                                               const Group& group) {
  if (group.waiting.empty()) return std::nullopt;
  if (group.cap > 0 && group.running >= group.cap) return std::nullopt;
  return Rank{group.running, group.waiting.begin()->first, name};
}

void JobQueue::Rerank(const std::string& name, const std::optional<Rank>& before) {
  if (before.has_value()) ranks_.erase(*before);
  auto it = groups_.find(name);
  if (it == groups_.end()) return;
  if (std::optional<Rank> now = RankOf(name, it->second)) {
    ranks_.insert(*now);
  } else if (it->second.running <= 0 && it->second.waiting.empty()) {
    groups_.erase(it);  // nothing waits and nothing runs: forget it
  }
}

void JobQueue::Push(const std::string& id, const std::string& group, int group_cap) {
  if (jobs_.count(id) > 0) return;
  Group& g = groups_[group];
  const std::optional<Rank> before = RankOf(group, g);
  g.cap = std::max(0, group_cap);
  const uint64_t seq = next_seq_++;
  g.waiting.emplace(seq, id);
  jobs_.emplace(id, Place{group, seq});
  Rerank(group, before);
}

bool JobQueue::Remove(const std::string& id) {
  auto job = jobs_.find(id);
  if (job == jobs_.end()) return false;
  const Place place = job->second;
  jobs_.erase(job);
  Group& g = groups_[place.group];
  const std::optional<Rank> before = RankOf(place.group, g);
  g.waiting.erase(place.seq);
  Rerank(place.group, before);
  return true;
}

std::optional<std::string> JobQueue::PopNext() {
  if (ranks_.empty()) return std::nullopt;
  const Rank first = *ranks_.begin();
  const std::string& name = std::get<2>(first);
  Group& g = groups_[name];
  auto oldest = g.waiting.begin();
  std::string id = std::move(oldest->second);
  g.waiting.erase(oldest);
  jobs_.erase(id);
  ++g.running;
  Rerank(name, first);
  return id;
}

void JobQueue::Ended(const std::string& group) {
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  const std::optional<Rank> before = RankOf(group, it->second);
  --it->second.running;
  Rerank(group, before);
}

}  // namespace tavrin::jobs
