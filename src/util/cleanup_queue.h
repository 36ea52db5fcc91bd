// CleanupQueue: clean-up work that must be done but that nobody should wait
// for, e.g. closing a finished job's SSH control connection after the job's
// answer has gone out. Tasks run one after another on a thread of the
// queue's own (a WorkQueue of one thread).
#ifndef TAVRIN_UTIL_CLEANUP_QUEUE_H_
#define TAVRIN_UTIL_CLEANUP_QUEUE_H_

#include "src/util/work_queue.h"

namespace tavrin {

class CleanupQueue : public WorkQueue {
 public:
  CleanupQueue() : WorkQueue(1) {}
};

}  // namespace tavrin

#endif  // TAVRIN_UTIL_CLEANUP_QUEUE_H_
