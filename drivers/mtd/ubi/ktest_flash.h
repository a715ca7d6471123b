// Test support for UBI: a NAND-like MTD device in RAM (2 KiB pages, 128 KiB
// eraseblocks by default, programming only clears bits) with the faults UBI
// must survive: factory-bad blocks, bit flips per 512-byte sector (corrected
// up to the ECC strength, reported from the flip threshold on, uncorrectable
// above it), failing programs and erases, and a power cut at the Nth page
// program or erase that leaves that operation half done and drops every
// later one until power returns. Also the pages of an embedded image, and
// a small harness that attaches the device as a UBI device.
#pragma once

#include <zelvo/cdev.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/ubi_user.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "../../../kernel/ktest_tasks.h"
#include "../ktest_ram_mtd.h"
#include "ubi.h"

namespace zelvo::ktest {

struct flash_image_page {
  u32 offset;
  u8 data[2048];
};

inline const char* ubi_ktest_where = "start";

struct nand_sim {
  static constexpr u32 SECTOR = 512;
  static constexpr u32 STRENGTH = 4;   // flips per sector the ECC corrects
  static constexpr u32 THRESHOLD = 3;  // flips per sector reported as -EUCLEAN

  mtd_device mtd = {};
  u8* data = nullptr;
  u8* flips = nullptr;      // bit flips per sector (sticky until erased)
  u8* torn = nullptr;       // per page: programmed or erased half-way
  u32* erase_counts = nullptr;
  u32 blocks = 0;
  bool bad[256] = {};
  int fail_write_block = -1;  // programs into this block fail with -EIO
  int fail_erase_block = -1;  // erases of this block fail
  // Power: the operation numbered cut_at (counting page programs and
  // erases from 1) is left half done and later ones are dropped.
  s64 ops = 0;
  s64 cut_at = -1;
  bool power_lost = false;
  bool registered = false;

  void register_device() {
    if (registered) return;
    mtd_class_ready();
    registered = add_mtd_device(&mtd) == 0;
  }

  nand_sim(u32 nblocks, u32 erasesize = 128 * 1024, u32 writesize = 2048) : blocks(nblocks) {
    mtd.name = "ubi-test-nand";
    mtd.type = MTD_NANDFLASH;
    mtd.flags = MTD_CAP_NANDFLASH;
    mtd.size = static_cast<u64>(nblocks) * erasesize;
    mtd.erasesize = erasesize;
    mtd.writesize = writesize;
    mtd.write_buffer_size = writesize;
    mtd.oobsize = 64;
    mtd.ecc_strength = STRENGTH;
    mtd.bitflip_threshold = THRESHOLD;
    mtd.private_data = this;
    mtd.read = read;
    mtd.write = write;
    mtd.erase = erase;
    mtd.block_isbad = block_isbad;
    mtd.block_markbad = block_markbad;
    data = static_cast<u8*>(vmalloc(static_cast<unsigned long>(mtd.size)));
    memset(data, 0xff, static_cast<size_t>(mtd.size));
    flips = static_cast<u8*>(vzalloc(static_cast<unsigned long>(mtd.size / SECTOR)));
    torn = static_cast<u8*>(vzalloc(static_cast<unsigned long>(mtd.size / writesize)));
    erase_counts = static_cast<u32*>(vzalloc(nblocks * sizeof(u32)));
  }
  ~nand_sim() {
    if (registered) del_mtd_device(&mtd);
    vfree(data);
    vfree(flips);
    vfree(torn);
    vfree(erase_counts);
  }
  nand_sim(const nand_sim&) = delete;
  nand_sim& operator=(const nand_sim&) = delete;

  static nand_sim* of(mtd_device* m) { return static_cast<nand_sim*>(m->private_data); }

  void load(const flash_image_page* pages, u32 count) {
    for (u32 i = 0; i < count; i++) memcpy(data + pages[i].offset, pages[i].data, sizeof pages[i].data);
  }
  // Flips n bits of the sector holding byte offset (stored: reads correct
  // them while n is within the ECC strength).
  void flip(u64 offset, u8 n) { flips[offset / SECTOR] = n; }
  void power_return() {
    power_lost = false;
    cut_at = -1;
  }
  // True when this operation must not happen; a cut operation is done half.
  bool power_step(bool* half) {
    *half = false;
    if (power_lost) return true;
    ++ops;
    if (cut_at > 0 && ops == cut_at) {
      power_lost = true;
      *half = true;
    }
    return false;
  }

  static int read(mtd_device* m, s64 from, u32 len, u32* retlen, u8* buf) {
    nand_sim* n = of(m);
    memcpy(buf, n->data + from, len);
    *retlen = len;
    u32 max = 0;
    bool uncorrectable = false;
    for (u64 s = static_cast<u64>(from) / SECTOR; s <= (static_cast<u64>(from) + len - 1) / SECTOR; s++) {
      if (n->flips[s] > max) max = n->flips[s];
      if (n->flips[s] > STRENGTH) uncorrectable = true;
    }
    for (u64 p = static_cast<u64>(from) / m->writesize; p <= (static_cast<u64>(from) + len - 1) / m->writesize; p++)
      if (n->torn[p]) uncorrectable = true;
    if (uncorrectable) {
      // The data are delivered as read, with the flips in them.
      for (u64 s = static_cast<u64>(from) / SECTOR; s <= (static_cast<u64>(from) + len - 1) / SECTOR; s++)
        if (n->flips[s] > STRENGTH && s * SECTOR >= static_cast<u64>(from)) buf[s * SECTOR - from] ^= 0x5A;
      m->ecc_counts.failed++;
      return -EBADMSG;
    }
    m->ecc_counts.corrected += max;
    return static_cast<int>(max);
  }

  static int write(mtd_device* m, s64 to, u32 len, u32* retlen, const u8* buf) {
    nand_sim* n = of(m);
    *retlen = 0;
    if (n->fail_write_block >= 0 && static_cast<u64>(to) / m->erasesize == static_cast<u64>(n->fail_write_block))
      return -EIO;
    for (u32 done = 0; done < len;) {
      u64 addr = static_cast<u64>(to) + done;
      u32 chunk = m->writesize - static_cast<u32>(addr % m->writesize);
      if (chunk > len - done) chunk = len - done;
      bool half;
      if (n->power_step(&half)) {
        *retlen = len;  // the driver never learns: power is gone
        return 0;
      }
      u32 count = half ? chunk / 2 : chunk;
      for (u32 i = 0; i < count; i++) n->data[addr + i] &= buf[done + i];
      if (half) n->torn[addr / m->writesize] = 1;
      done += chunk;
    }
    *retlen = len;
    return 0;
  }

  static int erase(mtd_device* m, mtd_erase_request* req) {
    nand_sim* n = of(m);
    u64 block = req->address / m->erasesize;
    if (n->fail_erase_block >= 0 && block == static_cast<u64>(n->fail_erase_block)) {
      req->fail_address = req->address;
      req->state = MTD_ERASE_FAILED;
      mtd_erase_callback(req);
      return 0;
    }
    bool half;
    if (!n->power_step(&half)) {
      u32 pages = m->erasesize / m->writesize;
      u32 cleared = half ? pages / 2 : pages;
      memset(n->data + req->address, 0xff, static_cast<size_t>(cleared) * m->writesize);
      memset(n->flips + req->address / SECTOR, 0, m->erasesize / SECTOR);
      for (u32 p = 0; p < pages; p++) n->torn[req->address / m->writesize + p] = half && p >= cleared;
      n->erase_counts[block]++;
    }
    req->state = MTD_ERASE_DONE;
    mtd_erase_callback(req);
    return 0;
  }

  static int block_isbad(mtd_device* m, s64 ofs) {
    u64 block = static_cast<u64>(ofs) / m->erasesize;
    return block < 256 && of(m)->bad[block] ? 1 : 0;
  }
  static int block_markbad(mtd_device* m, s64 ofs) {
    u64 block = static_cast<u64>(ofs) / m->erasesize;
    if (block >= 256) return -EINVAL;
    of(m)->bad[block] = true;
    return 0;
  }
};

// Attaches a nand_sim as a UBI device and detaches it again at the end.
struct ubi_attached {
  nand_sim& nand;
  int ubi_num = -1;
  int err = 0;

  explicit ubi_attached(nand_sim& n, bool now = true) : nand(n) {
    if (now) attach();
  }
  ~ubi_attached() { detach(); }

  void attach(int max_beb_per1024 = 0) {
    nand.register_device();
    chrdev_init();
    ubi_init_core();
    ubi_ktest_where = "attach";
    get_mtd_device(&nand.mtd, -1);  // the UBI device keeps this hold
    mutex_lock(&ubi_devices_mutex);
    int ret = ubi_attach_mtd_dev(&nand.mtd, -1, 0, max_beb_per1024);
    mutex_unlock(&ubi_devices_mutex);
    if (ret < 0) {
      put_mtd_device(&nand.mtd);
      err = ret;
      ubi_num = -1;
    } else {
      err = 0;
      ubi_num = ret;
    }
    ubi_ktest_where = "attached";
  }
  // Detaches (forced) without dropping the MTD device.
  void detach() {
    if (ubi_num < 0) return;
    ubi_ktest_where = "detach";
    mutex_lock(&ubi_devices_mutex);
    ubi_detach_mtd_dev(ubi_num, 1);
    mutex_unlock(&ubi_devices_mutex);
    ubi_num = -1;
    ubi_ktest_where = "detached";
  }
  ubi_device* dev() const { return ubi_num >= 0 ? ubi_devices[ubi_num] : nullptr; }
};

// Creates a volume as the UBI device's request would.
inline int make_volume(ubi_device* ubi, int vol_id, const char* name, s64 bytes, int type = VOLUME_DYNAMIC) {
  ubi_mkvol_req req = {};
  req.vol_id = vol_id;
  req.alignment = 1;
  req.bytes = bytes;
  req.vol_type = static_cast<s8>(type);
  req.name_len = static_cast<s16>(strlen(name));
  strlcpy(req.name, name, sizeof req.name);
  mutex_lock(&ubi->device_mutex);
  int err = ubi_create_volume(ubi, &req);
  mutex_unlock(&ubi->device_mutex);
  return err;
}

// A copy of the whole flash state, to start each round of a sweep afresh.
struct flash_snapshot {
  nand_sim& nand;
  u8* data;
  explicit flash_snapshot(nand_sim& n) : nand(n) {
    data = static_cast<u8*>(vmalloc(static_cast<unsigned long>(n.mtd.size)));
    memcpy(data, n.data, static_cast<size_t>(n.mtd.size));
  }
  ~flash_snapshot() { vfree(data); }
  void restore() {
    memcpy(nand.data, data, static_cast<size_t>(nand.mtd.size));
    memset(nand.flips, 0, static_cast<size_t>(nand.mtd.size / nand_sim::SECTOR));
    memset(nand.torn, 0, static_cast<size_t>(nand.mtd.size / nand.mtd.writesize));
    nand.power_return();
  }
};

// Runs a UBI test body in a kernel thread: attaching sleeps on mutexes and
// starts the background thread.
template <typename Body> bool in_ubi_thread(Body body) {
  tasks_up();
  // The test task idles with its clock standing still: each round it
  // gives way, or a long-lived task such as kthreadd (which starts the
  // background thread) would queue behind it for ever.
  task_struct* self = get_current();
  u64 saved = self->se.vruntime;
  auto give_way = [self] {
    tick_once();
    self->se.vruntime += 1000000;
  };
  ubi_ktest_where = "start";
  bool ok = run_in_thread(body, 1000000, give_way);
  self->se.vruntime = saved;
  if (!ok) KEXPECT_STREQ(ubi_ktest_where, "");
  return ok;
}

}  // namespace zelvo::ktest
