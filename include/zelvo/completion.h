// Completions: a counted one-shot event that tasks wait for.
#pragma once

#include <zelvo/wait.h>

namespace zelvo {

struct completion {
  u32 done;  // completions not yet consumed
  waitqueue_head wait;
};

inline void init_completion(completion* x) {
  x->done = 0;
  init_waitqueue_head(&x->wait);
}

// Wakes one waiter (or lets the next wait pass); complete_all lets every
// present and future wait pass.
void complete(completion* x);
void complete_all(completion* x);

void wait_for_completion(completion* x);
// 0 on time-out, else the jiffies left (at least 1).
unsigned long wait_for_completion_timeout(completion* x, unsigned long timeout);
// 0, or -ERESTARTSYS (-512) when a signal ends the wait.
int wait_for_completion_interruptible(completion* x);
// -ERESTARTSYS, 0 on time-out, or the jiffies left.
long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout);
int wait_for_completion_killable(completion* x);
long wait_for_completion_killable_timeout(completion* x, unsigned long timeout);
void wait_for_completion_io(completion* x);
unsigned long wait_for_completion_io_timeout(completion* x, unsigned long timeout);
// Consumes one completion without sleeping: 1 if there was one, else 0.
bool try_wait_for_completion(completion* x);
bool completion_done(completion* x);

}  // namespace zelvo
