// The CPU maps, the chain of CPU callbacks, and bringing a CPU up.
#include <zelvo/bug.h>
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/smpboot.h>
#include <asm/smp.h>

namespace zelvo {

cpumask cpu_possible_bits, cpu_present_bits, cpu_online_bits, cpu_active_bits;
int nr_cpu_ids = NR_CPUS;

constexpr cpumask single_cpu(int i) { return cpumask{{i < 0 ? 0u : 1u << i}}; }
const cpumask cpu_all_bits = {{(1u << NR_CPUS) - 1}};
const cpumask cpu_bit_bitmap[33] = {
    single_cpu(-1), single_cpu(0),  single_cpu(1),  single_cpu(2),  single_cpu(3),  single_cpu(4),  single_cpu(5),
    single_cpu(6),  single_cpu(7),  single_cpu(8),  single_cpu(9),  single_cpu(10), single_cpu(11), single_cpu(12),
    single_cpu(13), single_cpu(14), single_cpu(15), single_cpu(16), single_cpu(17), single_cpu(18), single_cpu(19),
    single_cpu(20), single_cpu(21), single_cpu(22), single_cpu(23), single_cpu(24), single_cpu(25), single_cpu(26),
    single_cpu(27), single_cpu(28), single_cpu(29), single_cpu(30), single_cpu(31),
};

namespace {

raw_notifier_head cpu_chain;
mutex cpu_add_remove_lock;

void assign(cpumask* m, int cpu, bool set) {
  if (set) cpumask_set_cpu(cpu, m);
  else cpumask_clear_cpu(cpu, m);
}

void copy_mask(cpumask* dst, const cpumask* src) {
  for (size_t i = 0; i < sizeof(dst->bits) / sizeof(dst->bits[0]); ++i)
    __atomic_store_n(&dst->bits[i], src->bits[i], __ATOMIC_RELAXED);
}

void* cpu_to_hcpu(int cpu) { return reinterpret_cast<void*>(static_cast<uintptr_t>(cpu)); }

// A callback's result as an error: 0 to go on, else the error number a
// stopping callback carried as 0x8000 | (1 - error).
int notifier_to_errno(int ret) {
  ret &= ~NOTIFY_STOP_MASK;
  return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

// Calls at most nr_to_call callbacks (-1: all), counting those it called.
int __cpu_notify(u32 action, int cpu, int nr_to_call, int* nr_calls) {
  int ret = __raw_notifier_call_chain(&cpu_chain, action, cpu_to_hcpu(cpu), nr_to_call, nr_calls);
  return notifier_to_errno(ret);
}

// With cpu_add_remove_lock held.
int _cpu_up(int cpu) {
  if (cpu_online(cpu) || !cpu_present(cpu)) return -EINVAL;
  task_struct* idle = idle_thread_get(cpu);
  if (IS_ERR(idle)) return static_cast<int>(PTR_ERR(idle));
  int err = smpboot_create_threads(static_cast<unsigned int>(cpu));
  if (err) return err;

  int nr_calls = 0;
  int ret = __cpu_notify(CPU_UP_PREPARE, cpu, -1, &nr_calls);
  if (ret) {
    // The refusing callback prepared nothing: the cancel skips it.
    nr_calls--;
    printk(KERN_WARNING "%s: attempt to bring up CPU %u failed\n", "_cpu_up", cpu);
  } else {
    ret = __cpu_up(cpu, idle);
  }
  if (ret) {
    __cpu_notify(CPU_UP_CANCELED, cpu, nr_calls, nullptr);
    return ret;
  }
  BUG_ON(!cpu_online(cpu));
  smpboot_unpark_threads(static_cast<unsigned int>(cpu));
  cpu_notify(CPU_ONLINE, cpu);
  return 0;
}

}  // namespace

void set_cpu_possible(int cpu, bool possible) { assign(&cpu_possible_bits, cpu, possible); }
void set_cpu_present(int cpu, bool present) { assign(&cpu_present_bits, cpu, present); }
void set_cpu_online(int cpu, bool online) { assign(&cpu_online_bits, cpu, online); }
void set_cpu_active(int cpu, bool active) { assign(&cpu_active_bits, cpu, active); }

void init_cpu_possible(const cpumask* src) { copy_mask(&cpu_possible_bits, src); }
void init_cpu_present(const cpumask* src) { copy_mask(&cpu_present_bits, src); }
void init_cpu_online(const cpumask* src) { copy_mask(&cpu_online_bits, src); }

void cpu_maps_update_begin() { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done() { mutex_unlock(&cpu_add_remove_lock); }

int register_cpu_notifier(notifier_block* nb) {
  cpu_maps_update_begin();
  int ret = raw_notifier_chain_register(&cpu_chain, nb);
  cpu_maps_update_done();
  return ret;
}

int cpu_notify(u32 action, int cpu) { return __cpu_notify(action, cpu, -1, nullptr); }

void notify_cpu_starting(int cpu) { cpu_notify(CPU_STARTING, cpu); }

int cpu_up(int cpu) {
  if (!cpu_possible(cpu)) {
    printk(KERN_ERR "can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
    return -EINVAL;
  }
  cpu_maps_update_begin();
  int ret = _cpu_up(cpu);
  cpu_maps_update_done();
  return ret;
}

}  // namespace zelvo
