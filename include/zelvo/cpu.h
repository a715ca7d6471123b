// CPUs: their devices in the device model, the chain of callbacks told when
// a CPU comes up, and the bring-up itself.
#pragma once

#include <zelvo/config.h>
#include <zelvo/device.h>
#include <zelvo/notifier.h>

namespace zelvo {

struct cpu {
  int node_id;
  int hotpluggable;
  device dev;
};

// Registers a CPU's device with id num; 0 or a negative error (-EEXIST
// when that CPU already has one).
int register_cpu(cpu* c, int num);
// The registered device of a CPU, or null.
device* get_cpu_device(int num);
bool cpu_is_hotpluggable(int num);
extern bus_type cpu_subsys;

// What the CPU callbacks are told, with the CPU number as the data pointer.
// A CPU is only ever brought up here: the down-related actions exist for
// callbacks to test, but nothing sends them. Each action also has a variant
// with CPU_TASKS_FROZEN added, which nothing sends either.
enum : u32 {
  CPU_ONLINE = 2,        // after the CPU came up
  CPU_UP_PREPARE = 3,    // before it is started
  CPU_UP_CANCELED = 4,   // preparing or starting it failed
  CPU_DOWN_PREPARE = 5,
  CPU_DOWN_FAILED = 6,
  CPU_DEAD = 7,
  CPU_STARTING = 10,     // on the new CPU itself, interrupts off
  CPU_TASKS_FROZEN = 16,
  CPU_ONLINE_FROZEN = CPU_ONLINE | CPU_TASKS_FROZEN,
  CPU_UP_PREPARE_FROZEN = CPU_UP_PREPARE | CPU_TASKS_FROZEN,
  CPU_UP_CANCELED_FROZEN = CPU_UP_CANCELED | CPU_TASKS_FROZEN,
  CPU_DOWN_PREPARE_FROZEN = CPU_DOWN_PREPARE | CPU_TASKS_FROZEN,
  CPU_DOWN_FAILED_FROZEN = CPU_DOWN_FAILED | CPU_TASKS_FROZEN,
  CPU_DEAD_FROZEN = CPU_DEAD | CPU_TASKS_FROZEN,
  CPU_STARTING_FROZEN = CPU_STARTING | CPU_TASKS_FROZEN,
};

// The CPU number a callback was given as its data pointer.
inline int hcpu_to_cpu(void* hcpu) { return static_cast<int>(reinterpret_cast<uintptr_t>(hcpu)); }

// Lock and unlock cpu_add_remove_lock, which serialises registration and
// every bring-up.
void cpu_maps_update_begin();
void cpu_maps_update_done();

// Adds a callback to the chain, by priority; 0.
int register_cpu_notifier(notifier_block* nb);
// Calls the whole chain: 0, or the error number a callback stopped it with.
int cpu_notify(u32 action, int cpu);
// Run by the platform on a new CPU before it marks itself online.
void notify_cpu_starting(int cpu);

// Brings a present CPU online: 0 or a negative error.
int cpu_up(int cpu);
// Start-up: brings up the present CPUs, at most setup_max_cpus of them.
void smp_init();
// The most CPUs smp_init brings online ("maxcpus=", "nosmp").
extern u32 setup_max_cpus;

}  // namespace zelvo
