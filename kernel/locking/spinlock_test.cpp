// Ticket spinlocks and reader-writer locks.
#include <asm/irqflags.h>
#include <zelvo/bottom_half.h>
#include <zelvo/ktest.h>
#include <zelvo/lglock.h>
#include <zelvo/spinlock.h>

namespace zelvo {
namespace {

KTEST(spinlock, trylock_takes_a_free_lock_and_leaves_a_held_one_alone) {
  spinlock lock;
  lock.slock = 0x00050005;
  KEXPECT_EQ(_raw_spin_trylock(&lock), 1);
  KEXPECT_EQ(lock.slock, 0x00060005u);
  KEXPECT(spin_is_locked(&lock));
  KEXPECT_EQ(_raw_spin_trylock(&lock), 0);
  KEXPECT_EQ(lock.slock, 0x00060005u);
  spin_unlock(&lock);
  KEXPECT_EQ(lock.slock, 0x00060006u);
  KEXPECT(!spin_is_locked(&lock));
}

KTEST(spinlock, halves_wrap_without_harm) {
  spinlock lock;
  lock.slock = 0xfffefffe;
  for (u32 i = 0; i < 65536; i++) {
    _raw_spin_lock(&lock);
    spin_unlock(&lock);
  }
  KEXPECT_EQ(lock.slock, 0xfffefffeu);
  lock.slock = 0xffffffff;
  _raw_spin_lock(&lock);
  KEXPECT_EQ(lock.slock, 0x0000ffffu);
  spin_unlock(&lock);
  KEXPECT_EQ(lock.slock, 0u);
}

KTEST(spinlock, irqsave_restores_the_previous_interrupt_state) {
  spinlock lock = {};
  arch_local_irq_disable();
  u32 flags = _raw_spin_lock_irqsave(&lock);
  KEXPECT(arch_irqs_disabled_flags(flags));
  _raw_spin_unlock_irqrestore(&lock, flags);
  KEXPECT(arch_irqs_disabled());

  arch_local_irq_enable();
  flags = _raw_spin_lock_irqsave(&lock);
  KEXPECT(arch_irqs_disabled());
  _raw_spin_unlock_irqrestore(&lock, flags);
  KEXPECT(!arch_irqs_disabled());
  arch_local_irq_disable();
}

KTEST(spinlock, bh_variants_keep_softirqs_off_while_held) {
  spinlock lock = {};
  u32 before = softirq_count();
  KEXPECT_EQ(_raw_spin_trylock_bh(&lock), 1);
  KEXPECT_EQ(softirq_count(), before + SOFTIRQ_DISABLE_OFFSET);
  KEXPECT_EQ(_raw_spin_trylock_bh(&lock), 0);  // a failure leaves the count alone
  KEXPECT_EQ(softirq_count(), before + SOFTIRQ_DISABLE_OFFSET);
  _raw_spin_unlock_bh(&lock);
  KEXPECT_EQ(softirq_count(), before);

  rwlock rw = {};
  _raw_read_lock_bh(&rw);
  _raw_read_lock_bh(&rw);
  KEXPECT_EQ(softirq_count(), before + 2 * SOFTIRQ_DISABLE_OFFSET);
  _raw_read_unlock_bh(&rw);
  _raw_read_unlock_bh(&rw);
  _raw_write_lock_bh(&rw);
  KEXPECT_EQ(rw.lock, 0x80000000u);
  _raw_write_unlock_bh(&rw);
  KEXPECT_EQ(softirq_count(), before);
  KEXPECT_EQ(rw.lock, 0u);
}

KTEST(rwlock, readers_share_and_writers_exclude) {
  rwlock lock = {};
  KEXPECT_EQ(_raw_read_trylock(&lock), 1);
  KEXPECT_EQ(_raw_read_trylock(&lock), 1);
  KEXPECT_EQ(lock.lock, 2u);
  KEXPECT_EQ(_raw_write_trylock(&lock), 0);
  read_unlock(&lock);
  read_unlock(&lock);
  KEXPECT_EQ(_raw_write_trylock(&lock), 1);
  KEXPECT_EQ(lock.lock, 0x80000000u);
  KEXPECT_EQ(_raw_read_trylock(&lock), 0);
  KEXPECT_EQ(_raw_write_trylock(&lock), 0);
  write_unlock(&lock);
  KEXPECT_EQ(lock.lock, 0u);
}

KTEST(spinlock, entry_points_live_in_the_lock_text) {
  KEXPECT(in_lock_functions(reinterpret_cast<uintptr_t>(&_raw_spin_lock)));
  KEXPECT(in_lock_functions(reinterpret_cast<uintptr_t>(&_raw_write_unlock_irqrestore)));
  KEXPECT(!in_lock_functions(reinterpret_cast<uintptr_t>(&in_lock_functions)));
}

}  // namespace
}  // namespace zelvo

namespace zelvo {
namespace {

DEFINE_LGLOCK(test_lglock);

KTEST(lglock, global_takes_every_possible_cpu_and_releases_them) {
  // Later tests find CPU 1 as this one found it.
  bool was_possible = cpu_possible(1);
  set_cpu_possible(0, true);
  set_cpu_possible(1, true);
  lg_global_lock(&test_lglock);
  KEXPECT(spin_is_locked(&test_lglock_lock_words[0]));
  KEXPECT(spin_is_locked(&test_lglock_lock_words[1]));
  lg_global_unlock(&test_lglock);
  for (spinlock& l : test_lglock_lock_words) KEXPECT(!spin_is_locked(&l));

  lg_local_lock_cpu(&test_lglock, 1);
  KEXPECT(!spin_is_locked(&test_lglock_lock_words[0]));
  KEXPECT(spin_is_locked(&test_lglock_lock_words[1]));
  lg_local_unlock_cpu(&test_lglock, 1);
  set_cpu_possible(1, was_possible);
}

}  // namespace
}  // namespace zelvo
