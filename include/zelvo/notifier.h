// Notifier chains: priority-ordered callbacks called when an event happens.
#pragma once

#include <zelvo/rwsem.h>
#include <zelvo/mutex.h>
#include <zelvo/semaphore.h>
#include <zelvo/spinlock.h>
#include <zelvo/srcu.h>
#include <zelvo/types.h>

namespace zelvo {

struct notifier_block;
using notifier_fn_t = int (*)(notifier_block* nb, u32 action, void* data);

struct notifier_block {
  notifier_fn_t notifier_call;
  notifier_block* next;
  s32 priority;  // higher first
};

enum : int {
  NOTIFY_DONE = 0,
  NOTIFY_OK = 1,
  NOTIFY_STOP_MASK = 0x8000,
  NOTIFY_BAD = NOTIFY_STOP_MASK | 2,
  NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK,
};

struct raw_notifier_head {
  notifier_block* head;
};

struct atomic_notifier_head {
  spinlock lock;
  notifier_block* head;
};

struct blocking_notifier_head {
  rw_semaphore rwsem;
  notifier_block* head;
};

int raw_notifier_chain_register(raw_notifier_head* nh, notifier_block* nb);
int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier_block* nb);
int raw_notifier_call_chain(raw_notifier_head* nh, u32 val, void* v);
int __raw_notifier_call_chain(raw_notifier_head* nh, u32 val, void* v, int nr_to_call, int* nr_calls);

int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* nb);
int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier_block* nb);
int atomic_notifier_call_chain(atomic_notifier_head* nh, u32 val, void* v);
int __atomic_notifier_call_chain(atomic_notifier_head* nh, u32 val, void* v, int nr_to_call, int* nr_calls);

int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* nb);
int blocking_notifier_chain_cond_register(blocking_notifier_head* nh, notifier_block* nb);
int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* nb);
int blocking_notifier_call_chain(blocking_notifier_head* nh, u32 val, void* v);
int __blocking_notifier_call_chain(blocking_notifier_head* nh, u32 val, void* v, int nr_to_call, int* nr_calls);

// For chains walked very often and changed rarely: walks are SRCU readers.
struct srcu_notifier_head {
  ::zelvo::mutex mutex;
  srcu_struct srcu;
  notifier_block* head;
};

void srcu_init_notifier_head(srcu_notifier_head* nh);
int srcu_notifier_chain_register(srcu_notifier_head* nh, notifier_block* nb);
int srcu_notifier_chain_unregister(srcu_notifier_head* nh, notifier_block* nb);
int srcu_notifier_call_chain(srcu_notifier_head* nh, u32 val, void* v);
int __srcu_notifier_call_chain(srcu_notifier_head* nh, u32 val, void* v, int nr_to_call, int* nr_calls);

// The die chain: observers of fatal exceptions.
struct pt_regs;
struct die_event_args {
  pt_regs* regs;
  const char* str;
  s32 err;
  s32 trapnr;
  s32 signr;
};

int register_die_notifier(notifier_block* nb);
int unregister_die_notifier(notifier_block* nb);
int notify_die(u32 val, const char* str, pt_regs* regs, s32 err, s32 trap, s32 sig);

}  // namespace zelvo
