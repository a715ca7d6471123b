// The SoC NAND controller as the driver drives it: register access, the
// address registers, command completion and its time-outs, and the
// ownership of the controller that serialises every flash operation.
#include <asm/io.h>
#include <asm/traps.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/hardirq.h>
#include <zelvo/jiffies.h>
#include <zelvo/mtd/srvtnand.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>

namespace zelvo {

int gNandWrPreempt;

namespace {

// Trace output of the driver; kept compiled in and silent.
int gdebug = 0;

u32 reg_address(u32 reg) { return 0xB0000000u | (reg & 0x0FFFFFFFu); }

bool reg_in_window(u32 reg) { return reg >= BCHP_NAND_REVISION && reg <= BCHP_NAND_LAST_REG && reg % 4 == 0; }

}  // namespace

u32 srvtnand_ctrl_read(u32 reg) {
  if (!reg_in_window(reg)) printk("srvtnand_ctrl_read: Invalid register value %08x\n", reg);
  return __raw_readl(reg_address(reg));
}

void srvtnand_ctrl_write(u32 reg, u32 value) {
  if (!reg_in_window(reg)) printk("srvtnand_ctrl_read: Invalid register value %08x\n", reg);
  if (gdebug > 3) printk("%s: CMDREG=%08x val=%08x\n", "srvtnand_ctrl_write", reg, value);
  __raw_writel(value, reg_address(reg));
}

u32 srvtnand_ctrl_writeAddr(srvtnand_chip* chip, u64 addr, int endAddr) {
  u64 offset = addr & (chip->chipSize - 1);
  u32 low = static_cast<u32>(offset);
  if (!chip->xor_disable) low += chip->pbase;
  srvtnand_ctrl_write(endAddr ? BCHP_NAND_CMD_END_ADDRESS : BCHP_NAND_CMD_ADDRESS, low);
  u32 cs = static_cast<u32>(chip->ctrl->chip_selects[chip->csi]);
  srvtnand_ctrl_write(BCHP_NAND_CMD_EXT_ADDRESS, cs << 16 | static_cast<u32>(offset >> 32));
  return low;
}

int srvtnand_wait(mtd_device* mtd, int state, u32* status) {
  u32 ready = INTFC_CTLR_READY;
  if (state == SRVTNAND_FL_WRITING) ready |= INTFC_FLASH_READY;
  u32 timeout = jiffies + msecs_to_jiffies(10000);
  // Busy polls are counted as well, so that a stopped tick cannot hold a busy waiter for ever.
  for (u32 polls = 0; polls < 100000; ++polls) {
    if (time_after(jiffies, timeout)) break;
    u32 v = srvtnand_ctrl_read(BCHP_NAND_INTFC_STATUS);
    if ((v & ready) == ready) {
      *status = v;
      return 0;
    }
    if (state == SRVTNAND_FL_READING || gNandWrPreempt || in_interrupt()) udelay(100);
    else {
      --polls;
      cond_resched();
      udelay(1);
    }
  }
  return -ETIMEDOUT;
}

int srvtnand_ctrl_write_is_complete(mtd_device* mtd, int* outp_needBBT) {
  *outp_needBBT = 1;
  u32 status;
  if (srvtnand_wait(mtd, SRVTNAND_FL_WRITING, &status)) return 0;
  if (status & INTFC_FLASH_STATUS)
    printk(KERN_INFO "%s: INTF Status = %08x\n", "srvtnand_ctrl_write_is_complete", status);
  *outp_needBBT = status & INTFC_FLASH_STATUS;
  return 1;
}

int srvtnand_spare_is_valid(srvtnand_chip*) {
  for (u32 polls = 0; polls < 3000 * 10; ++polls) {
    u32 v = srvtnand_ctrl_read(BCHP_NAND_INTFC_STATUS);
    if ((v & (INTFC_CTLR_READY | INTFC_SPARE_VALID)) == (INTFC_CTLR_READY | INTFC_SPARE_VALID)) return 1;
    udelay(100);
  }
  return 0;
}

int srvtnand_handle_ctrl_timeout(mtd_device*, int retry) {
  u32 acc = srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL);
  if (retry > 2) return 0;
  if (acc & ACC_WR_PREEMPT_EN) return 0;
  srvtnand_ctrl_write(BCHP_NAND_ACC_CONTROL, acc | ACC_WR_PREEMPT_EN);
  printk("Turn on WR_PREEMPT_EN\n");
  return 1;
}

void srvtnand_post_mortem_dump(mtd_device*, u64 offset) {
  int saved = gdebug;
  gdebug = 0;
  printk("%s at offset %llx\n", "srvtnand_post_mortem_dump", ull(offset));
  dump_stack();
  printk("NAND registers snapshot \n");
  for (u32 reg = BCHP_NAND_REVISION; reg <= BCHP_NAND_LAST_REG; reg += 4) {
    u32 w = reg - BCHP_NAND_REVISION;
    if (w % 16 == 0) printk("\n%08x:", reg);
    bool hole = w == 0x1C || w == 0x44 || w == 0x4C || w == 0x5C || w == 0x88 || w == 0x8C || w == 0xB8 || w == 0xBC;
    printk("  %08x", hole ? 0u : srvtnand_ctrl_read(reg));
  }
  printk("\n");
  gdebug = saved;
}

u32 srvtnand_disable_read_ecc(int) {
  u32 acc = srvtnand_ctrl_read(BCHP_NAND_ACC_CONTROL);
  srvtnand_ctrl_write(BCHP_NAND_ACC_CONTROL, acc & ~(ACC_RD_ECC_EN | ACC_RD_ECC_BLK0_EN));
  return acc;
}

void srvtnand_restore_ecc(int, u32 orig) { srvtnand_ctrl_write(BCHP_NAND_ACC_CONTROL, orig); }

int srvtnand_from_flash_memcpy32(u32 cache, void* dest) {
  if (cache & 3) {
    printk(KERN_ERR "srvtnand_memcpy32 src=%p not DW aligned\n", reinterpret_cast<void*>(static_cast<uintptr_t>(cache)));
    return -EINVAL;
  }
  u8* d = static_cast<u8*>(dest);
  bool aligned = (reinterpret_cast<uintptr_t>(dest) & 3) == 0;
  for (u32 i = 0; i < 128; ++i) {
    u32 w = __raw_readl(cache + 4 * i);
    if (aligned) {
      reinterpret_cast<u32*>(d)[i] = w;
    } else {
      for (int b = 0; b < 4; ++b) d[4 * i + static_cast<u32>(b)] = static_cast<u8>(w >> (8 * b));
    }
  }
  return 0;
}

int srvtnand_get_device(srvtnand_chip* chip, int new_state) {
  if (!chip) return -EINVAL;
  srvtnand_controller* ctrl = chip->ctrl;
  for (;;) {
    spin_lock(&ctrl->lock);
    if (ctrl->state == SRVTNAND_FL_READY) {
      ctrl->state = new_state;
      spin_unlock(&ctrl->lock);
      return 0;
    }
    if (new_state == SRVTNAND_FL_PM_SUSPENDED) {
      int r = ctrl->state == SRVTNAND_FL_PM_SUSPENDED ? 0 : -EAGAIN;
      spin_unlock(&ctrl->lock);
      return r;
    }
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, get_current());
    set_current_state(TASK_UNINTERRUPTIBLE);
    add_wait_queue(&ctrl->wq, &wait);
    spin_unlock(&ctrl->lock);
    if (!gNandWrPreempt && !in_interrupt()) schedule();
    else __set_current_state(TASK_RUNNING);
    remove_wait_queue(&ctrl->wq, &wait);
  }
}

void srvtnand_release_device(srvtnand_chip* chip) {
  srvtnand_controller* ctrl = chip->ctrl;
  spin_lock(&ctrl->lock);
  ctrl->state = SRVTNAND_FL_READY;
  wake_up(&ctrl->wq);
  spin_unlock(&ctrl->lock);
}

int srvtnand_suspend(mtd_device* mtd) { return srvtnand_get_device(srvtnand_chip_of(mtd), SRVTNAND_FL_PM_SUSPENDED); }

void srvtnand_resume(mtd_device* mtd) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  if (chip->ctrl->state == SRVTNAND_FL_PM_SUSPENDED) srvtnand_release_device(chip);
  else printk(KERN_ERR "resume() called for the chip which is notin suspended state\n");
}

void srvtnand_sync(mtd_device* mtd) {
  srvtnand_chip* chip = srvtnand_chip_of(mtd);
  srvtnand_get_device(chip, SRVTNAND_FL_SYNCING);
  srvtnand_release_device(chip);
}

int srvtnand_unlock(mtd_device*, s64, u64) { return 0; }

void srvtnand_clear_ecc_addresses(srvtnand_chip* chip) {
  chip->ctrl_write(BCHP_NAND_ECC_CORR_ADDR, 0);
  chip->ctrl_write(BCHP_NAND_ECC_UNC_ADDR, 0);
  chip->ctrl_write(BCHP_NAND_ECC_CORR_EXT_ADDR, 0);
  chip->ctrl_write(BCHP_NAND_ECC_UNC_EXT_ADDR, 0);
}

}  // namespace zelvo
