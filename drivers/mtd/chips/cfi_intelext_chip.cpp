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

map_word read_status(flash_map* map, unsigned long adr) { return map_read(map, adr); }

bool status_ready(flash_map* map, cfi_chip_set* cfi, map_word status) { return map_word_all(map, cfi, status, 0x80); }

// Drops the chip's lock for a microsecond so that others get in.
void spin_a_microsecond(flash_chip* chip) {
  mutex_unlock(&chip->lock);
  udelay(1);
  cond_resched();
  mutex_lock(&chip->lock);
}

int chip_ready(flash_map* map, flash_chip* chip, unsigned long adr, flash_chip_state mode) {
  cfi_chip_set* cfi = map_cfi(map);
  auto* extp = static_cast<cfi_pri_intelext*>(cfi->command_set_data);
  u32 timeout = jiffies + HZ;
  if (mode == FL_SYNCING && chip->old_state != FL_READY) {
    intelext_sleep_on_chip(chip);
    return -EAGAIN;
  }
  switch (chip->state) {
    case FL_STATUS: {
      map_word status = read_status(map, adr);
      if (status_ready(map, cfi, status)) return 0;
      if (chip->shared && map_word_all(map, cfi, status, 0x01)) return 0;
      spin_a_microsecond(chip);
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
  intelext_sleep_on_chip(chip);
  return -EAGAIN;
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

// Chips split into hardware partitions are not built by this driver (the
// partition fix-up is not done), so no chip has a shared record here and
// claiming is the per-chip readiness rule alone.
int intelext_get_chip(flash_map* map, flash_chip* chip, unsigned long adr, flash_chip_state mode) {
  for (;;) {
    int ret = chip_ready(map, chip, adr, mode);
    if (ret != -EAGAIN) return ret;
  }
}

void intelext_put_chip(flash_map* map, flash_chip* chip, unsigned long adr) {
  cfi_chip_set* cfi = map_cfi(map);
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
