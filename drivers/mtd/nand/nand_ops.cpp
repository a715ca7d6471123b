// The generic NAND core's operations: ownership of the controller, the
// small- and large-page command sequences, the waits, the page read and
// write loops with their page cache, the ECC page variants of each mode,
// spare-area access, erase, bad blocks, locking and the ONFI features.
#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/hardirq.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/leds.h>
#include <zelvo/mtd/nand.h>
#include <zelvo/mtd/nand_ecc.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

namespace zelvo {

// ---- Ownership ----

int nand_get_device(nand_chip* chip, mtd_device*, int new_state) {
  nand_controller* c = chip->controller;
  for (;;) {
    spin_lock(&c->lock);
    if (!c->active) c->active = chip;
    if (c->active == chip && chip->state == FL_READY) {
      chip->state = new_state;
      spin_unlock(&c->lock);
      return 0;
    }
    if (new_state == FL_PM_SUSPENDED && c->active->state == FL_PM_SUSPENDED) {
      chip->state = FL_PM_SUSPENDED;
      spin_unlock(&c->lock);
      return 0;
    }
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, get_current());
    set_current_state(TASK_UNINTERRUPTIBLE);
    add_wait_queue(&c->wq, &wait);
    spin_unlock(&c->lock);
    schedule();
    remove_wait_queue(&c->wq, &wait);
  }
}

void nand_release_device(mtd_device* mtd) {
  nand_chip* chip = nand_chip_of(mtd);
  spin_lock(&chip->controller->lock);
  chip->controller->active = nullptr;
  chip->state = FL_READY;
  wake_up(&chip->controller->wq);
  spin_unlock(&chip->controller->lock);
}

// ---- Waiting and commands ----

// ---- Activity LED ----

namespace {
// Lit while a chip is busy; null until start-up registers it (and in
// kernel tests that never start the core), which the events ignore.
led_trigger* nand_led_trigger;
}  // namespace

int nand_base_init() {
  led_trigger_register_simple("nand-disk", &nand_led_trigger);
  return 0;
}
device_initcall(nand_base_init);

void nand_base_exit() {
  led_trigger_unregister_simple(nand_led_trigger);
  nand_led_trigger = nullptr;
}

void nand_wait_ready(mtd_device* mtd) {
  nand_chip* chip = nand_chip_of(mtd);
  if (in_interrupt()) {
    for (int i = 0; i < 400 && !chip->device_ready(mtd); ++i) mdelay(1);
    return;
  }
  led_trigger_event(nand_led_trigger, LED_FULL);
  // Polled in 10 us steps as well as against the tick, so that a stopped tick ends the wait too.
  u32 deadline = jiffies + msecs_to_jiffies(20);
  for (int i = 0; i < 2000 && time_before(jiffies, deadline); ++i) {
    if (chip->device_ready(mtd)) break;
    udelay(10);
  }
  led_trigger_event(nand_led_trigger, LED_OFF);
}

int nand_wait(mtd_device* mtd, nand_chip* chip) {
  int limit = chip->state == FL_ERASING ? 400 : 20;
  led_trigger_event(nand_led_trigger, LED_FULL);
  udelay(1);
  chip->command(mtd, (chip->state == FL_ERASING && (chip->options & NAND_IS_AND)) ? NAND_CMD_STATUS_MULTI : NAND_CMD_STATUS,
                -1, -1);
  auto ready = [&] { return chip->device_ready ? chip->device_ready(mtd) : (chip->read_byte(mtd) & NAND_STATUS_READY); };
  if (in_interrupt()) {
    for (int i = 0; i < limit && !ready(); ++i) mdelay(1);
  } else {
    u32 deadline = jiffies + msecs_to_jiffies(static_cast<u32>(limit));
    for (int i = 0; i < limit * 100 && time_before(jiffies, deadline) && !ready(); ++i) {
      cond_resched();
      udelay(10);
    }
  }
  led_trigger_event(nand_led_trigger, LED_OFF);
  int status = chip->read_byte(mtd);
  if (!(status & NAND_STATUS_READY)) printk(KERN_WARNING "nand_wait: status without the ready bit: %02x\n", status);
  return status;
}

namespace {

void wait_reset(mtd_device* mtd, nand_chip* chip) {
  if (chip->device_ready) {
    udelay(1);
    nand_wait_ready(mtd);
    return;
  }
  udelay(static_cast<u32>(chip->chip_delay));
  chip->hw_control(mtd, NAND_CMD_STATUS, NAND_CTRL_CHANGE | NAND_NCE | NAND_CLE);
  chip->hw_control(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
  // Bounded: a chip that never answers ready must not hold the caller for ever.
  for (int i = 0; i < 100000 && !(chip->read_byte(mtd) & NAND_STATUS_READY); ++i) udelay(1);
}

void send_page(mtd_device* mtd, nand_chip* chip, int page_addr, u32 ctrl, u64 big) {
  chip->hw_control(mtd, page_addr & 0xff, ctrl);
  chip->hw_control(mtd, (page_addr >> 8) & 0xff, NAND_NCE | NAND_ALE);
  if (chip->chipsize > big) chip->hw_control(mtd, (page_addr >> 16) & 0xff, NAND_NCE | NAND_ALE);
}

}  // namespace

void nand_command(mtd_device* mtd, u32 command, int column, int page_addr) {
  nand_chip* chip = nand_chip_of(mtd);
  u32 ctrl = NAND_CTRL_CHANGE | NAND_NCE | NAND_CLE;
  if (command == NAND_CMD_SEQIN) {
    int readcmd;
    if (column >= static_cast<int>(mtd->writesize)) {
      column -= mtd->writesize;
      readcmd = NAND_CMD_READOOB;
    } else if (column < 256) {
      readcmd = NAND_CMD_READ0;
    } else {
      column -= 256;
      readcmd = NAND_CMD_READ1;
    }
    chip->hw_control(mtd, readcmd, ctrl);
    ctrl &= ~NAND_CTRL_CHANGE;
  }
  chip->hw_control(mtd, static_cast<int>(command), ctrl);
  ctrl = NAND_CTRL_CHANGE | NAND_NCE | NAND_ALE;
  if (column != -1) {
    if (chip->options & NAND_BUSWIDTH_16) column >>= 1;
    chip->hw_control(mtd, column, ctrl);
    ctrl &= ~NAND_CTRL_CHANGE;
  }
  if (page_addr != -1) send_page(mtd, chip, page_addr, ctrl, 32ull << 20);
  chip->hw_control(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
  switch (command) {
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_STATUS: return;
    case NAND_CMD_RESET: wait_reset(mtd, chip); return;
    default:
      if (!chip->device_ready) {
        udelay(static_cast<u32>(chip->chip_delay));
        return;
      }
  }
  udelay(1);
  nand_wait_ready(mtd);
}

void nand_command_lp(mtd_device* mtd, u32 command, int column, int page_addr) {
  nand_chip* chip = nand_chip_of(mtd);
  if (command == NAND_CMD_READOOB) {
    column += mtd->writesize;
    command = NAND_CMD_READ0;
  }
  chip->hw_control(mtd, static_cast<int>(command & 0xff), NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
  if (column != -1 || page_addr != -1) {
    u32 ctrl = NAND_CTRL_CHANGE | NAND_NCE | NAND_ALE;
    if (column != -1) {
      if (chip->options & NAND_BUSWIDTH_16) column >>= 1;
      chip->hw_control(mtd, column & 0xff, ctrl);
      ctrl &= ~NAND_CTRL_CHANGE;
      chip->hw_control(mtd, (column >> 8) & 0xff, ctrl);
    }
    if (page_addr != -1) send_page(mtd, chip, page_addr, ctrl, 128ull << 20);
  }
  chip->hw_control(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
  switch (command) {
    case NAND_CMD_CACHEDPROG:
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_RNDIN:
    case NAND_CMD_STATUS:
    case 0x100: return;
    case 0x72: case 0x73: case 0x74: case 0x75: case 0x76:
      udelay(static_cast<u32>(chip->chip_delay));
      return;
    case NAND_CMD_RESET: wait_reset(mtd, chip); return;
    case NAND_CMD_RNDOUT:
      chip->hw_control(mtd, NAND_CMD_RNDOUTSTART, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
      chip->hw_control(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
      return;
    case NAND_CMD_READ0:
      chip->hw_control(mtd, NAND_CMD_READSTART, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
      chip->hw_control(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
      [[fallthrough]];
    default:
      if (!chip->device_ready) {
        udelay(static_cast<u32>(chip->chip_delay));
        return;
      }
  }
  udelay(1);
  nand_wait_ready(mtd);
}

void single_erase_cmd(mtd_device* mtd, int page) {
  nand_chip* chip = nand_chip_of(mtd);
  chip->command(mtd, NAND_CMD_ERASE1, -1, page);
  chip->command(mtd, NAND_CMD_ERASE2, -1, -1);
}

void multi_erase_cmd(mtd_device* mtd, int page) {
  nand_chip* chip = nand_chip_of(mtd);
  for (int i = 0; i < 4; ++i) chip->command(mtd, NAND_CMD_ERASE1, -1, page + i);
  chip->command(mtd, NAND_CMD_ERASE2, -1, -1);
}

int nand_check_wp(mtd_device* mtd) {
  nand_chip* chip = nand_chip_of(mtd);
  if (chip->options & NAND_BROKEN_XD) return 0;
  chip->command(mtd, NAND_CMD_STATUS, -1, -1);
  return (chip->read_byte(mtd) & NAND_STATUS_WP) ? 0 : 1;
}

// ---- ECC page variants ----

namespace {

int read_page_raw(mtd_device* mtd, nand_chip* chip, u8* buf, int oob_required, int) {
  chip->read_buf(mtd, buf, static_cast<int>(mtd->writesize));
  if (oob_required) chip->read_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  return 0;
}

int write_page_raw(mtd_device* mtd, nand_chip* chip, const u8* buf, int oob_required) {
  chip->write_buf(mtd, buf, static_cast<int>(mtd->writesize));
  if (oob_required) chip->write_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  return 0;
}

// Corrects each step against its stored code; the largest count of a step.
int correct_steps(mtd_device* mtd, nand_chip* chip, u8* buf, const u8* stored_base, bool calc_given) {
  u32 max = 0;
  for (int i = 0; i < chip->ecc.steps; ++i) {
    u8* data = buf + i * chip->ecc.size;
    u8* stored = const_cast<u8*>(stored_base) + i * chip->ecc.bytes;
    int stat = chip->ecc.correct(mtd, data, stored, calc_given ? chip->buffers->ecccalc + i * chip->ecc.bytes : nullptr);
    if (stat < 0) {
      mtd->ecc_counts.failed++;
    } else {
      mtd->ecc_counts.corrected += static_cast<u32>(stat);
      if (static_cast<u32>(stat) > max) max = static_cast<u32>(stat);
    }
  }
  return static_cast<int>(max);
}

void gather_stored_codes(nand_chip* chip, int first, int count) {
  for (int j = 0; j < count; ++j) chip->buffers->ecccode[j] = chip->oob_poi[chip->ecc.layout->eccpos[first + j]];
}

int read_page_swecc(mtd_device* mtd, nand_chip* chip, u8* buf, int, int page) {
  chip->ecc.read_page_raw(mtd, chip, buf, 1, page);
  for (int i = 0; i < chip->ecc.steps; ++i)
    chip->ecc.calculate(mtd, buf + i * chip->ecc.size, chip->buffers->ecccalc + i * chip->ecc.bytes);
  gather_stored_codes(chip, 0, chip->ecc.total);
  return correct_steps(mtd, chip, buf, chip->buffers->ecccode, true);
}

int read_subpage(mtd_device* mtd, nand_chip* chip, u32 offs, u32 len, u8* buf) {
  int size = chip->ecc.size, bytes = chip->ecc.bytes;
  int first = static_cast<int>(offs) / size, last = static_cast<int>(offs + len - 1) / size;
  int n = last - first + 1;
  int datafrag = n * size, eccfrag = n * bytes, col = first * size;
  if (col) chip->command(mtd, NAND_CMD_RNDOUT, col, -1);
  u8* p = buf + col;
  chip->read_buf(mtd, p, datafrag);
  for (int i = 0; i < n; ++i) chip->ecc.calculate(mtd, p + i * size, chip->buffers->ecccalc + i * bytes);
  const u32* pos = chip->ecc.layout->eccpos + first * bytes;
  bool gaps = false;
  for (int i = 1; i < eccfrag; ++i)
    if (pos[i] != pos[i - 1] + 1) gaps = true;
  if (gaps) {
    chip->command(mtd, NAND_CMD_RNDOUT, static_cast<int>(mtd->writesize), -1);
    chip->read_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  } else {
    int busw = (chip->options & NAND_BUSWIDTH_16) ? 2 : 1;
    int start = static_cast<int>(pos[0]) & ~(busw - 1);
    int count = eccfrag;
    if (busw == 2 && (pos[0] & 1)) ++count;
    if (busw == 2 && ((pos[0] + static_cast<u32>(eccfrag)) & 1)) ++count;
    chip->command(mtd, NAND_CMD_RNDOUT, static_cast<int>(mtd->writesize) + start, -1);
    chip->read_buf(mtd, chip->oob_poi + start, count);
  }
  gather_stored_codes(chip, first * bytes, eccfrag);
  u32 max = 0;
  for (int i = 0; i < n; ++i) {
    int stat = chip->ecc.correct(mtd, p + i * size, chip->buffers->ecccode + i * bytes, chip->buffers->ecccalc + i * bytes);
    if (stat < 0) {
      mtd->ecc_counts.failed++;
    } else {
      mtd->ecc_counts.corrected += static_cast<u32>(stat);
      if (static_cast<u32>(stat) > max) max = static_cast<u32>(stat);
    }
  }
  return static_cast<int>(max);
}

int write_page_swecc(mtd_device* mtd, nand_chip* chip, const u8* buf, int oob_required) {
  for (int i = 0; i < chip->ecc.steps; ++i)
    chip->ecc.calculate(mtd, buf + i * chip->ecc.size, chip->buffers->ecccalc + i * chip->ecc.bytes);
  for (int j = 0; j < chip->ecc.total; ++j) chip->oob_poi[chip->ecc.layout->eccpos[j]] = chip->buffers->ecccalc[j];
  return chip->ecc.write_page_raw(mtd, chip, buf, 1);
}

int read_page_hwecc(mtd_device* mtd, nand_chip* chip, u8* buf, int, int) {
  for (int i = 0; i < chip->ecc.steps; ++i) {
    chip->ecc.ecc_enable(mtd, NAND_ECC_READ);
    chip->read_buf(mtd, buf + i * chip->ecc.size, chip->ecc.size);
    chip->ecc.calculate(mtd, buf + i * chip->ecc.size, chip->buffers->ecccalc + i * chip->ecc.bytes);
  }
  chip->read_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  gather_stored_codes(chip, 0, chip->ecc.total);
  return correct_steps(mtd, chip, buf, chip->buffers->ecccode, true);
}

int read_page_hwecc_oob_first(mtd_device* mtd, nand_chip* chip, u8* buf, int, int page) {
  chip->command(mtd, NAND_CMD_READOOB, 0, page);
  chip->read_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  chip->command(mtd, NAND_CMD_READ0, 0, page);
  gather_stored_codes(chip, 0, chip->ecc.total);
  u32 max = 0;
  for (int i = 0; i < chip->ecc.steps; ++i) {
    u8* data = buf + i * chip->ecc.size;
    chip->ecc.ecc_enable(mtd, NAND_ECC_READ);
    chip->read_buf(mtd, data, chip->ecc.size);
    chip->ecc.calculate(mtd, data, chip->buffers->ecccalc + i * chip->ecc.bytes);
    int stat = chip->ecc.correct(mtd, data, chip->buffers->ecccode + i * chip->ecc.bytes, nullptr);
    if (stat < 0) mtd->ecc_counts.failed++;
    else {
      mtd->ecc_counts.corrected += static_cast<u32>(stat);
      if (static_cast<u32>(stat) > max) max = static_cast<u32>(stat);
    }
  }
  return static_cast<int>(max);
}

int write_page_hwecc(mtd_device* mtd, nand_chip* chip, const u8* buf, int) {
  for (int i = 0; i < chip->ecc.steps; ++i) {
    chip->ecc.ecc_enable(mtd, NAND_ECC_WRITE);
    chip->write_buf(mtd, buf + i * chip->ecc.size, chip->ecc.size);
    chip->ecc.calculate(mtd, buf + i * chip->ecc.size, chip->buffers->ecccalc + i * chip->ecc.bytes);
  }
  for (int j = 0; j < chip->ecc.total; ++j) chip->oob_poi[chip->ecc.layout->eccpos[j]] = chip->buffers->ecccalc[j];
  chip->write_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  return 0;
}

int read_page_syndrome(mtd_device* mtd, nand_chip* chip, u8* buf, int, int) {
  u8* oob = chip->oob_poi;
  u32 max = 0;
  for (int i = 0; i < chip->ecc.steps; ++i) {
    u8* data = buf + i * chip->ecc.size;
    chip->ecc.ecc_enable(mtd, NAND_ECC_READ);
    chip->read_buf(mtd, data, chip->ecc.size);
    if (chip->ecc.prepad) {
      chip->read_buf(mtd, oob, chip->ecc.prepad);
      oob += chip->ecc.prepad;
    }
    chip->ecc.ecc_enable(mtd, NAND_ECC_READSYN);
    chip->read_buf(mtd, oob, chip->ecc.bytes);
    int stat = chip->ecc.correct(mtd, data, oob, nullptr);
    if (stat < 0) mtd->ecc_counts.failed++;
    else {
      mtd->ecc_counts.corrected += static_cast<u32>(stat);
      if (static_cast<u32>(stat) > max) max = static_cast<u32>(stat);
    }
    oob += chip->ecc.bytes;
    if (chip->ecc.postpad) {
      chip->read_buf(mtd, oob, chip->ecc.postpad);
      oob += chip->ecc.postpad;
    }
  }
  int rest = static_cast<int>(mtd->oobsize - (oob - chip->oob_poi));
  if (rest > 0) chip->read_buf(mtd, oob, rest);
  return static_cast<int>(max);
}

int raw_syndrome(mtd_device* mtd, nand_chip* chip, u8* buf, const u8* wbuf, bool write) {
  u8* oob = chip->oob_poi;
  for (int i = 0; i < chip->ecc.steps; ++i) {
    if (write) chip->write_buf(mtd, wbuf + i * chip->ecc.size, chip->ecc.size);
    else chip->read_buf(mtd, buf + i * chip->ecc.size, chip->ecc.size);
    int n = chip->ecc.prepad + chip->ecc.bytes + chip->ecc.postpad;
    if (write) chip->write_buf(mtd, oob, n);
    else chip->read_buf(mtd, oob, n);
    oob += n;
  }
  int rest = static_cast<int>(mtd->oobsize - (oob - chip->oob_poi));
  if (rest > 0) {
    if (write) chip->write_buf(mtd, oob, rest);
    else chip->read_buf(mtd, oob, rest);
  }
  return 0;
}

int read_page_raw_syndrome(mtd_device* mtd, nand_chip* chip, u8* buf, int, int) {
  return raw_syndrome(mtd, chip, buf, nullptr, false);
}

int write_page_raw_syndrome(mtd_device* mtd, nand_chip* chip, const u8* buf, int) {
  return raw_syndrome(mtd, chip, nullptr, buf, true);
}

int write_page_syndrome(mtd_device* mtd, nand_chip* chip, const u8* buf, int) {
  u8* oob = chip->oob_poi;
  for (int i = 0; i < chip->ecc.steps; ++i) {
    chip->ecc.ecc_enable(mtd, NAND_ECC_WRITE);
    chip->write_buf(mtd, buf + i * chip->ecc.size, chip->ecc.size);
    if (chip->ecc.prepad) {
      chip->write_buf(mtd, oob, chip->ecc.prepad);
      oob += chip->ecc.prepad;
    }
    chip->ecc.calculate(mtd, buf + i * chip->ecc.size, oob);
    chip->write_buf(mtd, oob, chip->ecc.bytes);
    oob += chip->ecc.bytes;
    if (chip->ecc.postpad) {
      chip->write_buf(mtd, oob, chip->ecc.postpad);
      oob += chip->ecc.postpad;
    }
  }
  int rest = static_cast<int>(mtd->oobsize - (oob - chip->oob_poi));
  if (rest > 0) chip->write_buf(mtd, oob, rest);
  return 0;
}

int read_oob_std(mtd_device* mtd, nand_chip* chip, int page) {
  chip->command(mtd, NAND_CMD_READOOB, 0, page);
  chip->read_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  return 0;
}

int write_oob_std(mtd_device* mtd, nand_chip* chip, int page) {
  chip->command(mtd, NAND_CMD_SEQIN, static_cast<int>(mtd->writesize), page);
  chip->write_buf(mtd, chip->oob_poi, static_cast<int>(mtd->oobsize));
  chip->command(mtd, NAND_CMD_PAGEPROG, -1, -1);
  return (chip->wait(mtd, chip) & NAND_STATUS_FAIL) ? -EIO : 0;
}

int read_oob_syndrome(mtd_device* mtd, nand_chip* chip, int page) {
  int chunk = chip->ecc.bytes + chip->ecc.prepad + chip->ecc.postpad;
  int length = static_cast<int>(mtd->oobsize);
  u8* buf = chip->oob_poi;
  chip->command(mtd, NAND_CMD_READ0, chip->ecc.size, page);
  for (int i = 0; i < chip->ecc.steps; ++i) {
    if (i) {
      int pos = chip->ecc.size + i * (chip->ecc.size + chunk);
      if (mtd->writesize > 512) chip->command(mtd, NAND_CMD_RNDOUT, pos, -1);
      else chip->command(mtd, NAND_CMD_READ0, pos, page);
    }
    int n = length < chunk ? length : chunk;
    chip->read_buf(mtd, buf, n);
    buf += n;
    length -= n;
  }
  if (length > 0) chip->read_buf(mtd, buf, length);
  return 0;
}

int write_oob_syndrome(mtd_device* mtd, nand_chip* chip, int page) {
  int chunk = chip->ecc.bytes + chip->ecc.prepad + chip->ecc.postpad;
  int length = static_cast<int>(mtd->oobsize);
  u8* buf = chip->oob_poi;
  if (!chip->ecc.prepad && !chip->ecc.postpad) {
    chip->command(mtd, NAND_CMD_SEQIN, chip->ecc.steps * (chip->ecc.size + chunk), page);
    chip->write_buf(mtd, buf, length);
    length = 0;
  } else {
    chip->command(mtd, NAND_CMD_SEQIN, chip->ecc.size, page);
    for (int i = 0; i < chip->ecc.steps; ++i) {
      if (i) {
        if (mtd->writesize > 512) {
          chip->command(mtd, NAND_CMD_RNDIN, chip->ecc.size + i * (chip->ecc.size + chunk), -1);
        } else {
          const u8 ff[4] = {0xff, 0xff, 0xff, 0xff};
          for (int left = chip->ecc.size; left > 0; left -= 4) chip->write_buf(mtd, ff, left < 4 ? left : 4);
        }
      }
      int n = length < chunk ? length : chunk;
      chip->write_buf(mtd, buf, n);
      buf += n;
      length -= n;
    }
  }
  if (length > 0) chip->write_buf(mtd, buf, length);
  chip->command(mtd, NAND_CMD_PAGEPROG, -1, -1);
  return (chip->wait(mtd, chip) & NAND_STATUS_FAIL) ? -EIO : 0;
}

int soft_calculate(mtd_device* mtd, const u8* dat, u8* ecc) {
  return __nand_calculate_ecc(dat, static_cast<u32>(nand_chip_of(mtd)->ecc.size), ecc);
}
int soft_correct(mtd_device* mtd, u8* dat, u8* read_ecc, u8* calc_ecc) {
  return __nand_correct_data(dat, read_ecc, calc_ecc, static_cast<u32>(nand_chip_of(mtd)->ecc.size));
}

}  // namespace

int nand_setup_ecc(mtd_device* mtd, nand_chip* chip) {
  nand_ecc_control& ecc = chip->ecc;
  bool engine = ecc.calculate && ecc.correct && ecc.ecc_enable;
  switch (ecc.mode) {
    case NAND_ECC_HW_OOB_FIRST:
      if (!engine) {
        printk(KERN_WARNING "No ECC functions supplied; hardware ECC not possible\n");
        BUG();
      }
      if (!ecc.read_page) ecc.read_page = read_page_hwecc_oob_first;
      [[fallthrough]];
    case NAND_ECC_HW:
      if (!ecc.read_page) ecc.read_page = read_page_hwecc;
      if (!ecc.write_page) ecc.write_page = write_page_hwecc;
      if (!ecc.read_page_raw) ecc.read_page_raw = read_page_raw;
      if (!ecc.write_page_raw) ecc.write_page_raw = write_page_raw;
      if (!ecc.read_oob) ecc.read_oob = read_oob_std;
      if (!ecc.write_oob) ecc.write_oob = write_oob_std;
      [[fallthrough]];
    case NAND_ECC_HW_SYNDROME:
      if (!engine && (!ecc.read_page || ecc.read_page == read_page_hwecc || !ecc.write_page ||
                      ecc.write_page == write_page_hwecc)) {
        printk(KERN_WARNING "No ECC functions supplied; hardware ECC not possible\n");
        BUG();
      }
      if (!ecc.read_page) ecc.read_page = read_page_syndrome;
      if (!ecc.write_page) ecc.write_page = write_page_syndrome;
      if (!ecc.read_page_raw) ecc.read_page_raw = read_page_raw_syndrome;
      if (!ecc.write_page_raw) ecc.write_page_raw = write_page_raw_syndrome;
      if (!ecc.read_oob) ecc.read_oob = read_oob_syndrome;
      if (!ecc.write_oob) ecc.write_oob = write_oob_syndrome;
      if (static_cast<int>(mtd->writesize) >= ecc.size) {
        if (!ecc.strength) {
          printk(KERN_WARNING "Driver must set ecc.strength when using hardware ECC\n");
          BUG();
        }
        break;
      }
      printk(KERN_WARNING "%d byte HW ECC not possible on %d byte page size, fallback to SW ECC\n", ecc.size,
             mtd->writesize);
      ecc.mode = NAND_ECC_SOFT;
      [[fallthrough]];
    case NAND_ECC_SOFT:
      ecc.calculate = soft_calculate;
      ecc.correct = soft_correct;
      ecc.read_page = read_page_swecc;
      ecc.read_subpage = read_subpage;
      ecc.write_page = write_page_swecc;
      ecc.read_page_raw = read_page_raw;
      ecc.write_page_raw = write_page_raw;
      ecc.read_oob = read_oob_std;
      ecc.write_oob = write_oob_std;
      if (!ecc.size) ecc.size = 256;
      ecc.bytes = 3;
      ecc.strength = 1;
      break;
    case NAND_ECC_SOFT_BCH:
      printk(KERN_WARNING "CONFIG_MTD_ECC_BCH not enabled\n");
      BUG();
    case NAND_ECC_NONE:
      printk(KERN_WARNING "NAND_ECC_NONE selected by board driver. This is not recommended!\n");
      ecc.read_page = ecc.read_page_raw = read_page_raw;
      ecc.write_page = ecc.write_page_raw = write_page_raw;
      ecc.read_oob = read_oob_std;
      ecc.write_oob = write_oob_std;
      ecc.size = static_cast<int>(mtd->writesize);
      ecc.bytes = 0;
      ecc.strength = 0;
      break;
    default:
      printk(KERN_WARNING "Invalid NAND_ECC_MODE %d\n", ecc.mode);
      BUG();
  }
  if (!ecc.read_oob_raw) ecc.read_oob_raw = ecc.read_oob;
  if (!ecc.write_oob_raw) ecc.write_oob_raw = ecc.write_oob;
  return 0;
}

}  // namespace zelvo
