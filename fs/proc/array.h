// Printing helpers of the status texts, shared with other /proc files.
#pragma once

#include <zelvo/capability.h>
#include <zelvo/proc_fs.h>
#include <zelvo/signal_types.h>

namespace zelvo {

struct seq_file;

// The heading and the capability set as two 8-digit hexadecimal words, the
// high one (masked with high_mask) first.
void render_cap_t(seq_file* m, const char* header, const kernel_cap_t* cap, u32 high_mask);
// Adds the signals the task ignores and catches to the two sets; the
// caller holds the task's signal-handler lock.
void collect_sigign_sigcatch(task_struct* p, sigset_t* ign, sigset_t* catched);

}  // namespace zelvo
