// Claiming an Intel/Sharp chip for an operation (suspending an erase in
// progress where the chip allows it), giving it back (resuming the erase),
// and waiting for the chip's embedded algorithm to finish.
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/timer.h>

#include "cfi_intelext.h"

namespace zelvo {

namespace {

// How long a claim waits for a busy chip in status mode: one second.
constexpr u32 CLAIM_BUDGET_US = 1000000;

map_word read_status(flash_map* map, unsigned long adr) { return map_read(map, adr); }

bool status_ready(flash_map* map, cfi_chip_set* cfi, map_word status) { return map_word_all(map, cfi, status, 0x80); }

// Drops the chip's lock for a microsecond so that others get in.
void spin_a_microsecond(flash_chip* chip) {
  mutex_unlock(&chip->lock);
  udelay(1);
  cond_resched();
  mutex_lock(&chip->lock);
}

// Whether the chip may be used for `mode` now: 0, -EIO, or -EAGAIN after a
// short spin or a sleep, to look again. A chip that stays busy in status
// mode for a second of spinning fails the claim: after an operation timed
// out the chip may never become ready, and the claim must not spin for
// ever. Like the operations' own waits, the second is counted in the
// microseconds spun (`*budget`), which starts again after every sleep.
int chip_ready(flash_map* map, flash_chip* chip, unsigned long adr, flash_chip_state mode, u32* budget) {
  cfi_chip_set* cfi = map_cfi(map);
  auto* extp = static_cast<cfi_pri_intelext*>(cfi->command_set_data);
  u32 timeout = jiffies + HZ;
  if (mode == FL_SYNCING && chip->old_state != FL_READY) goto sleep;
  switch (chip->state) {
    case FL_STATUS: {
      map_word status = read_status(map, adr);
      if (status_ready(map, cfi, status)) return 0;
      // Another hardware partition is busy; this one is free.
      if (chip->shared && map_word_all(map, cfi, status, 0x01)) return 0;
      if (!*budget) {
        printk(KERN_ERR "Waiting for chip to be ready timed out.\n");
        return -EIO;
      }
      spin_a_microsecond(chip);
      --*budget;
      return -EAGAIN;
    }
    case FL_READY:
    case FL_CFI_QUERY:
    case FL_JEDEC_QUERY:
      return 0;
    case FL_ERASING: {
      bool may_suspend = extp && (extp->feature_support & INTELEXT_ERASE_SUSPEND) &&
                         (mode == FL_READY || mode == FL_POINT ||
                          (mode == FL_WRITING && (extp->suspend_cmd_support & 1)));
      if (!may_suspend) break;
      map_write(map, cfi_build_cmd(0xB0, map, cfi), adr);
      map_write(map, cfi_build_cmd(0x70, map, cfi), adr);
      chip->old_state = FL_ERASING;
      chip->state = FL_ERASE_SUSPENDING;
      chip->erase_interrupted = 1;
      for (;;) {
        map_word status = read_status(map, adr);
        if (status_ready(map, cfi, status)) break;
        if (time_after(jiffies, timeout)) {
          intelext_put_chip(map, chip, adr);
          printk(KERN_ERR "%s: Chip not ready after erase suspended: status = 0x%lx\n", map->name,
                 static_cast<unsigned long>(status));
          return -EIO;
        }
        spin_a_microsecond(chip);
      }
      chip->state = FL_STATUS;
      return 0;
    }
    case FL_SHUTDOWN:
      return -EIO;
    case FL_POINT:
      if (mode == FL_READY && chip->old_state == FL_READY) return 0;
      break;
    default:
      break;
  }
sleep:
  intelext_sleep_on_chip(chip);
  *budget = CLAIM_BUDGET_US;
  return -EAGAIN;
}

// On a chip split into hardware partitions, one partition at a time owns
// the program/erase engine. Makes `chip` the owner for `mode`, borrowing
// the engine from the partition that holds it (suspending its erase) where
// the chip allows. 0 when this partition now owns the engine, -EAGAIN to
// start the claim over, or the error that ends it. Called with chip->lock
// held, which it may drop and retake.
int claim_partition_engine(flash_map* map, flash_chip* chip, flash_chip_state mode, u32* budget) {
  flash_chip_shared* shared = chip->shared;
  mutex_lock(&shared->lock);
  flash_chip* contender = shared->writing;
  if (contender && contender != chip) {
    // The contender's lock is only tried here, against the usual order
    // (a partition's lock before the shared one).
    if (!mutex_trylock(&contender->lock)) {
      mutex_unlock(&shared->lock);
      return -EAGAIN;
    }
    mutex_unlock(&shared->lock);
    mutex_unlock(&chip->lock);
    int ret = chip_ready(map, contender, contender->start, mode, budget);
    mutex_lock(&chip->lock);
    if (ret) {
      mutex_unlock(&contender->lock);
      return ret;
    }
    mutex_lock(&shared->lock);
    if (chip->state == FL_SYNCING) {
      // A sync took this partition meanwhile: give the engine back to the
      // contender. Its give-back takes the shared lock itself, so that lock
      // is dropped first.
      mutex_unlock(&shared->lock);
      intelext_put_chip(map, contender, contender->start);
      mutex_unlock(&contender->lock);
      return -EAGAIN;
    }
    mutex_unlock(&contender->lock);
  }
  if (mode == FL_ERASING && shared->erasing && shared->erasing->old_state == FL_ERASING) {
    // An erase is suspended on this chip already: a second one waits.
    mutex_unlock(&shared->lock);
    intelext_sleep_on_chip(chip);
    *budget = CLAIM_BUDGET_US;
    return -EAGAIN;
  }
  shared->writing = chip;
  if (mode == FL_ERASING) shared->erasing = chip;
  mutex_unlock(&shared->lock);
  return 0;
}

}  // namespace

void intelext_sleep_on_chip(flash_chip* chip) {
  waitqueue_entry wait;
  init_waitqueue_entry_autoremove(&wait);
  prepare_to_wait(&chip->wait, &wait, TASK_UNINTERRUPTIBLE);
  mutex_unlock(&chip->lock);
  schedule();
  finish_wait(&chip->wait, &wait);
  mutex_lock(&chip->lock);
}

int intelext_get_chip(flash_map* map, flash_chip* chip, unsigned long adr, flash_chip_state mode) {
  u32 budget = CLAIM_BUDGET_US;
  for (;;) {
    if (chip->shared && (mode == FL_WRITING || mode == FL_ERASING || mode == FL_SHUTDOWN) &&
        chip->state != FL_SYNCING) {
      int ret = claim_partition_engine(map, chip, mode, &budget);
      if (ret == -EAGAIN) continue;
      if (ret) return ret;
    }
    int ret = chip_ready(map, chip, adr, mode, &budget);
    if (ret != -EAGAIN) return ret;
  }
}

namespace {

// Gives the program/erase engine of a partitioned chip back. True when the
// give-back is complete: the engine went back to the partition whose
// erase this one suspended (which resumes it), or this partition's own
// erase stays suspended while another partition writes.
//
// The lender's lock is needed while the shared lock is held, against the
// order claims take them in (a partition's lock, then the shared one): a
// claimer holding the lender's lock may be waiting for the shared lock.
// So the lender's lock is only tried; when it is taken, the give-back
// waits for it holding nothing and looks at the shared record again.
bool release_partition_engine(flash_map* map, flash_chip* chip) {
  flash_chip_shared* shared = chip->shared;
  for (;;) {
    mutex_lock(&shared->lock);
    if (shared->writing == chip && chip->old_state == FL_READY) {
      // This partition suspended nothing of its own: the engine goes back
      // to an erase that was suspended for it, if any.
      flash_chip* lender = shared->erasing;
      if (lender && lender != chip) {
        if (!mutex_trylock(&lender->lock)) {
          mutex_unlock(&shared->lock);
          mutex_unlock(&chip->lock);
          mutex_lock(&lender->lock);
          mutex_unlock(&lender->lock);
          mutex_lock(&chip->lock);
          continue;
        }
        shared->writing = lender;
        mutex_unlock(&shared->lock);
        mutex_unlock(&chip->lock);
        intelext_put_chip(map, lender, lender->start);
        mutex_lock(&chip->lock);
        mutex_unlock(&lender->lock);
        wake_up_all(&chip->wait);
        return true;
      }
      shared->erasing = nullptr;
      shared->writing = nullptr;
    } else if (shared->erasing == chip && shared->writing != chip) {
      // This partition's erase is suspended while another one writes: the
      // writer resumes it when it is done.
      mutex_unlock(&shared->lock);
      wake_up_all(&chip->wait);
      return true;
    }
    mutex_unlock(&shared->lock);
    return false;
  }
}

}  // namespace

void intelext_put_chip(flash_map* map, flash_chip* chip, unsigned long adr) {
  cfi_chip_set* cfi = map_cfi(map);
  if (chip->shared && release_partition_engine(map, chip)) return;
  switch (chip->old_state) {
    case FL_ERASING:
      map_write(map, cfi_build_cmd(0xD0, map, cfi), adr);
      map_write(map, cfi_build_cmd(0x70, map, cfi), adr);
      chip->old_state = FL_READY;
      chip->state = FL_ERASING;
      break;
    case FL_READY:
    case FL_STATUS:
    case FL_JEDEC_QUERY:
      break;
    default:
      printk(KERN_ERR "%s: put_chip() called with oldstate %d!!\n", map->name, chip->old_state);
  }
  wake_up_all(&chip->wait);
}

int intelext_wait_for_operation(flash_map* map, flash_chip* chip, unsigned long cmd_adr, unsigned long inval_adr,
                                int inval_len, u32 typical, u32 max) {
  cfi_chip_set* cfi = map_cfi(map);
  flash_chip_state chip_state = chip->state;
  mutex_unlock(&chip->lock);
  if (inval_len && map->invalidate_cache) map->invalidate_cache(map, inval_adr, inval_len);
  mutex_lock(&chip->lock);

  u32 timeo = max ? max : 500000;
  u32 reset_timeo = timeo;
  u32 sleep_time = typical / 2;
  for (;;) {
    if (chip->state != chip_state) {
      // Someone suspended the operation: wait until it is given back.
      intelext_sleep_on_chip(chip);
      continue;
    }
    map_word status = read_status(map, cmd_adr);
    if (status_ready(map, cfi, status)) break;
    if (chip->erase_interrupted && chip_state == FL_ERASING) {
      // The erase was suspended and resumed meanwhile: it gets its full time.
      chip->erase_interrupted = 0;
      timeo = reset_timeo;
    }
    if (!timeo) {
      map_write(map, cfi_build_cmd(0x70, map, cfi), cmd_adr);
      chip->state = FL_STATUS;
      return -ETIME;
    }
    mutex_unlock(&chip->lock);
    if (sleep_time >= 1000) {
      msleep(sleep_time / 1000);
      timeo = timeo > sleep_time ? timeo - sleep_time : 0;
      sleep_time = 1000;
    } else {
      udelay(1);
      cond_resched();
      --timeo;
    }
    mutex_lock(&chip->lock);
  }
  chip->state = FL_STATUS;
  return 0;
}

}  // namespace zelvo
