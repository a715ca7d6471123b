// What the midlayer offers low-level drivers: mapping a command's data for
// the host's DMA device or page by page, the old registration pair, walking
// a target's units, and scans that the driver runs itself. A small host
// answers INQUIRY at every address as a processor unit.
#include <asm/irqflags.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/platform_device.h>
#include <zelvo/scatterlist.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "ktest_scsi.h"
#include "scsi_priv.h"

namespace zelvo::ktest {
namespace {

struct grid_target {
  u32 nr_inquiry = 0;
  // The driver's own scan: the calls of its hooks, the times passed to
  // scan_finished, and whether the unit it added was visible meanwhile.
  u32 nr_scan_start = 0;
  u32 nr_polls = 0;
  u32 elapsed[8] = {};
  int visible_while_scanning = -1;
  bool hold = false;  // the scan is not done while set
};

constexpr u8 PROCESSOR = 0x03;  // a unit no upper driver but sg takes

grid_target* grid_of(scsi_host* shost) { return *static_cast<grid_target**>(shost_priv(shost)); }

int grid_queuecommand(scsi_host* shost, scsi_cmnd* cmd) {
  cmd->result = 0;
  if (cmd->cmnd[0] == INQUIRY) {
    grid_of(shost)->nr_inquiry++;
    u8 inq[36] = {PROCESSOR, 0, 2, 2, 31};
    memcpy(inq + 8, "ZELVO   GRID UNIT       0001", 28);
    u32 n = min<u32>(sizeof inq, scsi_bufflen(cmd));
    scsi_sg_copy_from_buffer(cmd, inq, n, 0);
    scsi_set_resid(cmd, static_cast<s32>(scsi_bufflen(cmd) - n));
  }
  cmd->scsi_done(cmd);
  return 0;
}

const scsi_host_template grid_template = {
    .name = "grid",
    .queuecommand = grid_queuecommand,
    .proc_name = "grid",
    .can_queue = 4,
    .this_id = 7,
    .sg_tablesize = 16,
    .cmd_per_lun = 1,
    .skip_settle_delay = 1,
};

// The driver's scan adds one unit at 0:1:0 on its third poll and is done
// on its fourth.
void grid_scan_start(scsi_host* shost) { grid_of(shost)->nr_scan_start++; }

int grid_scan_finished(scsi_host* shost, u32 elapsed) {
  grid_target* g = grid_of(shost);
  if (g->nr_polls < array_size(g->elapsed)) g->elapsed[g->nr_polls] = elapsed;
  if (++g->nr_polls == 3) {
    scsi_add_device(shost, 0, 1, 0);
    scsi_device* sdev = __scsi_device_lookup(shost, 0, 1, 0);
    g->visible_while_scanning = sdev ? int(sdev->is_visible) : -1;
  }
  return g->nr_polls >= 4 && !g->hold;
}

const scsi_host_template grid_scanning_template = [] {
  scsi_host_template t = grid_template;
  t.scan_start = grid_scan_start;
  t.scan_finished = grid_scan_finished;
  t.proc_name = "grid_scanning";
  return t;
}();

// A host of two channels and two ids, registered (and scanned, when asked)
// in a kernel thread.
struct grid_host {
  grid_target target;
  scsi_host* shost = nullptr;
  explicit grid_host(const scsi_host_template* sht = &grid_template, bool scan = false, device* parent = nullptr,
                     device* dma_dev = nullptr) {
    scsi_up();
    run_in_thread(
        [&] {
          shost = scsi_host_alloc(sht, sizeof(grid_target*));
          *static_cast<grid_target**>(shost_priv(shost)) = &target;
          shost->max_id = 2;
          shost->max_channel = 1;
          if (scsi_add_host_with_dma(shost, parent, dma_dev)) {
            scsi_host_put(shost);
            shost = nullptr;
            return;
          }
          if (scan) scsi_scan_host(shost);
        },
        1000000, tick_once);
  }
  ~grid_host() {
    if (!shost) return;
    run_in_thread(
        [&] {
          scsi_remove_host(shost);
          scsi_host_put(shost);
        },
        1000000, tick_once);
  }
  void add(u32 channel, u32 id, u32 lun) {
    run_in_thread([&] { scsi_add_device(shost, channel, id, lun); }, 1000000, tick_once);
  }
};

// What the DMA operations were asked to do, and what map_sg answers.
struct dma_calls {
  device* dev;
  int nents;
  dma_data_direction dir;
  u32 maps, unmaps;
  int answer;
} dma_seen;

int record_map_sg(device* dev, scatterlist*, int nents, dma_data_direction dir) {
  dma_seen.dev = dev;
  dma_seen.nents = nents;
  dma_seen.dir = dir;
  dma_seen.maps++;
  return dma_seen.answer;
}

void record_unmap_sg(device* dev, scatterlist*, int nents, dma_data_direction dir) {
  dma_seen.unmaps++;
  if (dev != dma_seen.dev || nents != dma_seen.nents || dir != dma_seen.dir) dma_seen.unmaps += 100;
}

KTEST(scsi_hosts, data_is_mapped_for_the_hosts_dma_device) {
  device dma_dev{};
  grid_host host(&grid_template, false, nullptr, &dma_dev);
  KASSERT(host.shost != nullptr);
  KEXPECT_EQ(host.shost->dma_dev, &dma_dev);
  // Without a DMA device of its own the host maps for its parent.
  grid_host plain(&grid_template, false, &platform_bus);
  KASSERT(plain.shost != nullptr);
  KEXPECT_EQ(plain.shost->dma_dev, &platform_bus);
  KEXPECT_EQ(plain.shost->shost_gendev.parent, &platform_bus);

  host.add(0, 0, 0);
  scsi_device* sdev = __scsi_device_lookup(host.shost, 0, 0, 0);
  KASSERT(sdev != nullptr);
  scatterlist sg[3];
  sg_init_table(sg, 3);
  static const struct {
    u32 nents;
    dma_data_direction dir;
    int answer;  // of map_sg
    int mapped;  // what scsi_dma_map returns
    u32 calls;   // of map_sg and of unmap_sg
  } cases[] = {
      {3, DMA_TO_DEVICE, 2, 2, 1},
      {1, DMA_FROM_DEVICE, 0, -ENOMEM, 1},
      {2, DMA_BIDIRECTIONAL, 2, 2, 1},
      {0, DMA_NONE, 5, 0, 0},  // no data: nothing asked of the operations
  };
  dma_map_ops fake = *mips_dma_map_ops;
  fake.map_sg = record_map_sg;
  fake.unmap_sg = record_unmap_sg;
  for (const auto& c : cases) {
    scsi_cmnd cmd{};
    cmd.device = sdev;
    cmd.sc_data_direction = c.dir;
    cmd.sdb.sgl = sg;
    cmd.sdb.nents = c.nents;
    dma_seen = {};
    dma_seen.answer = c.answer;
    dma_map_ops* saved = mips_dma_map_ops;
    mips_dma_map_ops = &fake;
    int mapped = scsi_dma_map(&cmd);
    scsi_dma_unmap(&cmd);
    mips_dma_map_ops = saved;
    KEXPECT_EQ(mapped, c.mapped);
    KEXPECT_EQ(dma_seen.maps, c.calls);
    KEXPECT_EQ(dma_seen.unmaps, c.calls);
    if (c.calls) {
      KEXPECT_EQ(dma_seen.dev, &dma_dev);
      KEXPECT_EQ(dma_seen.nents, int(c.nents));
      KEXPECT_EQ(dma_seen.dir, c.dir);
    }
  }
}

// Three entries: 100 bytes at the start of one page, 5000 bytes from byte
// 200 of two consecutive pages, 10 bytes of a third page.
KTEST(scsi_hosts, kmap_atomic_sg_finds_the_page_of_an_offset) {
  page* first = alloc_page(GFP_KERNEL);
  page* pair = alloc_pages(GFP_KERNEL, 1);
  page* last = alloc_page(GFP_KERNEL);
  KASSERT(first && pair && last);
  scatterlist sg[3];
  sg_init_table(sg, 3);
  sg_set_page(&sg[0], first, 100, 0);
  sg_set_page(&sg[1], pair, 5000, 200);
  sg_set_page(&sg[2], last, 10, 0);
  static const struct {
    u32 offset, len;
    int page;  // 0 first, 1 and 2 the pair's, 3 last
    u32 page_offset, mapped_len;
  } cases[] = {
      {0, 4096, 0, 0, 100},        // stops at the end of the entry, not of the page
      {99, 1, 0, 99, 1},
      {100, 8, 1, 200, 8},         // the second entry's first byte
      {150, 8192, 1, 250, 3846},   // stops at the end of the page
      {4006, 8192, 2, 10, 1094},   // the entry's second page, to its end
      {5105, 64, 3, 5, 5},
  };
  page* pages[] = {first, pair, nth_page(pair, 1), last};
  u32 flags = arch_local_irq_save();
  for (const auto& c : cases) {
    u32 offset = c.offset, len = c.len;
    void* virt = scsi_kmap_atomic_sg(sg, 3, &offset, &len);
    KEXPECT_EQ(virt, page_address(pages[c.page]));
    KEXPECT_EQ(offset, c.page_offset);
    KEXPECT_EQ(len, c.mapped_len);
    scsi_kunmap_atomic_sg(virt);
  }
  // An offset at or past the end of the list maps nothing.
  u64 mark = log_mark();
  u32 offset = 5110, len = 1;
  void* virt = scsi_kmap_atomic_sg(sg, 3, &offset, &len);
  arch_local_irq_restore(flags);
  KEXPECT(virt == nullptr);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "scsi_kmap_atomic_sg: Bytes in sg: 5110, requested offset 5110, elements 3\n") != nullptr);
  // Mapping with interrupts on is warned about.
  mark = log_mark();
  offset = 0;
  len = 1;
  KEXPECT_EQ(scsi_kmap_atomic_sg(sg, 3, &offset, &len), page_address(first));
  KEXPECT(strstr(log_since(mark), "WARNING: at ") != nullptr);
  __free_pages(first, 0);
  __free_pages(pair, 1);
  __free_pages(last, 0);
}

int grid_detect(scsi_host_template*) { return 0; }

// Old drivers keep their hosts on their template; a driver of today that
// uses the old call is warned.
KTEST(scsi_hosts, legacy_registration_keeps_hosts_on_the_template) {
  scsi_up();
  scsi_host_template old_style = grid_template;
  old_style.detect = grid_detect;
  old_style.proc_name = "grid_old";
  scsi_host_template new_style = grid_template;
  new_style.proc_name = "grid_new";
  const char* warning = "scsi_register() called on new-style template for driver grid\n";
  const scsi_host_template* templates[] = {&old_style, &new_style};
  for (const scsi_host_template* sht : templates) {
    u64 mark = log_mark();
    scsi_host* a = scsi_register(sht, 0);
    scsi_host* b = scsi_register(sht, 0);
    KASSERT(a && b);
    bool warned = strstr(log_since(mark), warning) != nullptr;
    KEXPECT_EQ(warned, sht == &new_style);
    KEXPECT_EQ(sht->legacy_hosts.next, &a->sht_legacy_list);
    KEXPECT_EQ(a->sht_legacy_list.next, &b->sht_legacy_list);
    KEXPECT_EQ(sht->legacy_hosts.prev, &b->sht_legacy_list);
    run_in_thread([&] {
      scsi_unregister(a);
      scsi_unregister(b);
    }, 1000000, tick_once);
    KEXPECT(list_empty(&sht->legacy_hosts));
  }
}

void collect_unit(scsi_device* sdev, void* data) {
  char* names = static_cast<char*>(data);
  strlcat(names, sdev->name, 64);
  strlcat(names, " ", 64);
}

// A target's units are those at its channel and id; the referencing walk
// skips a unit being deleted, the one under the host lock does not.
KTEST(scsi_hosts, a_targets_units_are_walked) {
  grid_host host;
  KASSERT(host.shost != nullptr);
  const u32 units[][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  for (const auto& u : units) host.add(u[0], u[1], u[2]);
  scsi_device* lun0 = __scsi_device_lookup(host.shost, 0, 0, 0);
  scsi_device* lun1 = __scsi_device_lookup(host.shost, 0, 0, 1);
  KASSERT(lun0 && lun1);
  scsi_target* starget = lun0->sdev_target;
  KEXPECT(scsi_is_host_device(&host.shost->shost_gendev));
  KEXPECT(!scsi_is_host_device(&starget->dev) && !scsi_is_host_device(&lun0->sdev_gendev));
  KEXPECT(scsi_is_target_device(&starget->dev) && !scsi_is_target_device(&host.shost->shost_gendev));
  u32 h = host.shost->host_no;
  char expect[64], names[64] = "";
  snprintf(expect, sizeof expect, "%u:0:0:0 %u:0:0:1 ", h, h);
  run_in_thread([&] { starget_for_each_device(starget, names, collect_unit); }, 1000000, tick_once);
  KEXPECT_STREQ(names, expect);

  KASSERT(scsi_device_get(lun1) == 0);  // keeps the deleted unit on the lists
  run_in_thread([&] { scsi_remove_device(lun1); }, 1000000, tick_once);
  KEXPECT_EQ(lun1->sdev_state, SDEV_DEL);
  names[0] = 0;
  run_in_thread([&] { starget_for_each_device(starget, names, collect_unit); }, 1000000, tick_once);
  snprintf(expect, sizeof expect, "%u:0:0:0 ", h);
  KEXPECT_STREQ(names, expect);
  names[0] = 0;
  u32 flags = spin_lock_irqsave(host.shost->host_lock);
  __starget_for_each_device(starget, names, collect_unit);
  spin_unlock_irqrestore(host.shost->host_lock, flags);
  snprintf(expect, sizeof expect, "%u:0:0:0 %u:0:0:1 ", h, h);
  KEXPECT_STREQ(names, expect);
  run_in_thread([&] { scsi_device_put(lun1); }, 1000000, tick_once);
}

// A driver with its own scan hooks is started and polled every 10 ms until
// it is done; the midlayer probes no address itself. A background scan
// shows what the driver added only once it is done.
KTEST(scsi_scan, a_driver_that_scans_itself_is_polled_until_done) {
  const char* modes[] = {"sync", "async"};
  for (const char* mode : modes) {
    strlcpy(scsi_scan_type, mode, sizeof scsi_scan_type);
    grid_host host(&grid_scanning_template, true);
    KASSERT(host.shost != nullptr);
    run_in_thread([] { scsi_complete_async_scans(); }, 1000000, tick_once);
    const grid_target& g = host.target;
    KEXPECT_EQ(g.nr_scan_start, 1u);
    KEXPECT_EQ(g.nr_polls, 4u);
    KEXPECT(g.elapsed[0] < 10);
    for (u32 i = 1; i < 4; ++i) KEXPECT(g.elapsed[i] >= g.elapsed[i - 1] + 10);
    KEXPECT_EQ(g.nr_inquiry, 1u);
    KEXPECT_EQ(g.visible_while_scanning, strcmp(mode, "sync") == 0 ? 1 : 0);
    scsi_device* sdev = __scsi_device_lookup(host.shost, 0, 1, 0);
    KASSERT(sdev != nullptr);
    KEXPECT(sdev->is_visible);
    KEXPECT_EQ(sdev->sdev_state, SDEV_RUNNING);
  }
  strlcpy(scsi_scan_type, "sync", sizeof scsi_scan_type);
}

// A background scan holds its host until it has published what it found:
// one reference more while it polls, none after. A host its owner removes
// and drops while the scan still polls goes once the scan is done.
KTEST(scsi_scan, a_background_scan_holds_its_host_until_done) {
  auto refs = [](scsi_host* shost) { return atomic_read(&shost->shost_gendev.kobj.kref.refcount); };
  // What the same host holds after a scan in the foreground.
  grid_host plain(&grid_scanning_template, true);
  KASSERT(plain.shost != nullptr);
  int after_scan = refs(plain.shost);
  strlcpy(scsi_scan_type, "async", sizeof scsi_scan_type);
  {
    grid_host host(&grid_scanning_template);
    KASSERT(host.shost != nullptr);
    grid_target& g = host.target;
    g.hold = true;
    int unscanned = refs(host.shost);
    run_in_thread([&] { scsi_scan_host(host.shost); }, 1000000, tick_once);
    // Polled, and no unit added yet: only the scan's reference is new.
    KEXPECT(run_in_thread([&] { driver_wait([&] { return g.nr_polls >= 1; }); }, 1000000, tick_once));
    KEXPECT(g.nr_polls < 3u);
    KEXPECT(host.shost->async_scan);
    KEXPECT_EQ(refs(host.shost), unscanned + 1);
    KEXPECT(run_in_thread([&] { driver_wait([&] { return g.nr_polls >= 6; }); }, 1000000, tick_once));
    KEXPECT(host.shost->async_scan);
    g.hold = false;
    run_in_thread([] { scsi_complete_async_scans(); }, 1000000, tick_once);
    KEXPECT(!host.shost->async_scan);
    KEXPECT_EQ(refs(host.shost), after_scan);
    scsi_device* sdev = __scsi_device_lookup(host.shost, 0, 1, 0);
    KASSERT(sdev != nullptr);
    KEXPECT(sdev->is_visible);
  }
  {
    grid_host host(&grid_scanning_template);
    KASSERT(host.shost != nullptr);
    grid_target& g = host.target;
    g.hold = true;
    run_in_thread([&] { scsi_scan_host(host.shost); }, 1000000, tick_once);
    KEXPECT(run_in_thread([&] { driver_wait([&] { return g.nr_polls >= 6; }); }, 1000000, tick_once));
    scsi_host* shost = host.shost;
    host.shost = nullptr;
    u32 rounds = 0;
    bool gone = run_in_thread(
        [&] {
          scsi_remove_host(shost);
          scsi_host_put(shost);
        },
        1000000,
        [&] {
          tick_once();
          if (++rounds == 200) g.hold = false;
        });
    KEXPECT(gone);
    KEXPECT(g.nr_polls > 6u);
    run_in_thread([] { scsi_complete_async_scans(); }, 1000000, tick_once);
  }
  strlcpy(scsi_scan_type, "sync", sizeof scsi_scan_type);
}

}  // namespace
}  // namespace zelvo::ktest
