// Hosts and ports built by hand: port stop run with the driver's managed
// resources, BAR descriptions, slave links; on the board, an internal
// command over a list of scatter entries, and asynchronous notification.
#include <zelvo/device.h>
#include <zelvo/ktest.h>
#include <zelvo/libata.h>
#include <zelvo/pci.h>
#include <zelvo/platform_device.h>
#include <zelvo/scsi_host.h>
#include <zelvo/printk.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_sata.h"
#include "libata.h"
#include "sata_vodedav.h"

namespace zelvo::ktest {

namespace {

char trail[32];
int fail_start_of = -1;
int scheds;

void note(const char* what, u32 n) {
  char word[8];
  snprintf(word, sizeof word, "%s%u ", what, n);
  strlcat(trail, word, sizeof trail);
}
int start_port(ata_port* ap) { return static_cast<int>(ap->port_no) == fail_start_of ? -EIO : 0; }
void stop_port(ata_port* ap) { note("p", ap->port_no); }
void stop_host(ata_host*) { note("h", 0); }
void count_sched(ata_port*) { ++scheds; }
void no_error_handling(ata_port*) {}

const ata_port_operations stopping_ops = {.port_start = start_port, .port_stop = stop_port, .host_stop = stop_host};
const ata_port_operations plain_ops = {.port_start = start_port};
const ata_port_operations an_ops = {.error_handler = no_error_handling, .sched_eh = count_sched};

// A host of n ports on a PCI function built by hand, released with it.
struct hand_host {
  pci_dev pdev{};
  ata_host* host = nullptr;
  hand_host(const ata_port_operations* ops, u32 n) {
    sata_stack_up();
    device_initialize(&pdev.dev);
    const ata_port_info info = {ATA_FLAG_SATA, 0, 0x1F, 0x07, 0x3F, ops, nullptr};
    const ata_port_info* ppi[] = {&info, nullptr};  // the last entry serves every port
    host = ata_host_alloc_pinfo(&pdev.dev, ppi, n);
  }
  ~hand_host() { devres_release_all(&pdev.dev); }
};

}  // namespace

// The ports are stopped in order and then the host, once, when the
// driver's resources are released; a failed start stops only the ports
// started before it, and nothing is left to run later.
KTEST(ata_core, host_stop_runs_with_the_managed_resources) {
  static const struct {
    const ata_port_operations* ops;
    int fail;
    int rc;
    const char* at_start;
    const char* at_release;
  } cases[] = {
      {&stopping_ops, -1, 0, "", "p0 p1 h0 "},
      {&stopping_ops, 1, -EIO, "p0 ", "p0 "},
      {&plain_ops, -1, 0, "", ""},
  };
  for (const auto& c : cases) {
    trail[0] = '\0';
    fail_start_of = c.fail;
    {
      hand_host h(c.ops, 2);
      KASSERT(h.host != nullptr);
      KEXPECT_EQ(ata_host_start(h.host), c.rc);
      KEXPECT_STREQ(trail, c.at_start);
    }
    KEXPECT_STREQ(trail, c.at_release);
  }
  fail_start_of = -1;
}

// BARs by type and offset, one blank between the parts; the text is cut
// at 79 bytes and stays terminated.
KTEST(ata_core, port_descriptions_name_bars) {
  hand_host h(&plain_ops, 1);
  KASSERT(h.host != nullptr);
  h.pdev.resource[5] = {.start = 0x10510000, .end = 0x10510FFF, .flags = IORESOURCE_MEM};
  h.pdev.resource[4] = {.start = 0x400, .end = 0x40F, .flags = IORESOURCE_IO};
  ata_port* ap = h.host->ports[0];
  ata_port_pbar_desc(ap, 5, -1, "mmio");
  ata_port_pbar_desc(ap, 5, 0x100, "port");
  ata_port_pbar_desc(ap, 4, -1, "bmdma");
  ata_port_pbar_desc(ap, 4, 8, "bmdma");
  ata_port_desc(ap, "irq %d", 42);
  KEXPECT_STREQ(ap->link.eh_info.desc, "mmio m4096@0x10510000 port 0x10510100 bmdma i16@0x400 bmdma 0x408 irq 42");
  ata_eh_info ehi{};
  ata_ehi_push_desc(&ehi, "first");
  ata_ehi_push_desc(&ehi, "second");
  KEXPECT_STREQ(ehi.desc, "first, second");
  char longer[120];
  memset(longer, 'x', sizeof longer - 1);
  longer[sizeof longer - 1] = '\0';
  ata_ehi_push_desc(&ehi, "%s", longer);
  ata_ehi_push_desc(&ehi, "more");
  KEXPECT_EQ(ehi.desc_len, sizeof ehi.desc - 1);
  KEXPECT_EQ(strlen(ehi.desc), sizeof ehi.desc - 1);
}

KTEST(ata_core, a_slave_link_is_a_second_link_of_the_port) {
  hand_host h(&plain_ops, 1);
  KASSERT(h.host != nullptr);
  ata_port* ap = h.host->ports[0];
  KEXPECT_EQ(ap->ctl, ATA_DEVCTL_OBS);
  KEXPECT_EQ(ap->last_ctl, 0xFF);
  KEXPECT_EQ(ata_slave_link_init(ap), 0);
  ata_link* slave = ap->slave_link;
  KASSERT(slave != nullptr);
  KEXPECT(slave->ap == ap && slave->pmp == 1 && slave->active_tag == ATA_TAG_POISON);
  KEXPECT(slave->device[1].link == slave && slave->device[1].devno == 1);
  KEXPECT(ata_link_next(&ap->link, ap, ATA_LITER_HOST_FIRST) == slave);
}

// A notification on a port that may send them: with nothing behind a
// port multiplier's control port EH is left alone; an unreadable
// notification register behind a multiplier, or the control port's bit,
// schedules it; a port without the capability ignores it.
KTEST(ata_eh, async_notification_schedules_eh_only_for_the_multiplier) {
  hand_host h(&an_ops, 1);
  KASSERT(h.host != nullptr);
  ata_port* ap = h.host->ports[0];
  scheds = 0;
  KEXPECT_EQ(sata_async_notification(ap), 0);  // no capability
  ap->flags |= ATA_FLAG_AN;
  KEXPECT_EQ(sata_async_notification(ap), 0);  // no multiplier, no packet device
  ata_link fanout[2];
  ata_link_init(ap, &fanout[0], 0);
  ata_link_init(ap, &fanout[1], 1);
  ap->pmp_link = fanout;
  ap->nr_pmp_links = 2;
  KEXPECT_EQ(sata_async_notification(ap), 1);  // the register cannot be read here
  KEXPECT_EQ(scheds, 1);
  ap->pmp_link = nullptr;
  ap->nr_pmp_links = 0;
}

namespace {

// SCR registers of a hand-built port: SStatus DET per link (host link,
// slave link); the accesses made go to the trail.
u32 scr_det[2];

int link_index(ata_link* link) { return link == link->ap->slave_link ? 1 : 0; }
int fake_scr_read(ata_link* link, u32 reg, u32* val) {
  note("r", reg);
  *val = reg == SCR_STATUS ? scr_det[link_index(link)] : 0x300;
  return 0;
}
int fake_scr_write(ata_link*, u32 reg, u32) {
  note("w", reg);
  return 0;
}
const ata_port_operations scr_ops = {.scr_read = fake_scr_read, .scr_write = fake_scr_write};

}  // namespace

// A PHY is online with DET 3 and offline with anything else read; with a
// slave link the port counts as online when either PHY is, as offline
// when both are; without SCR access nothing is known either way. A
// flushed write reads its register back.
KTEST(ata_core, link_state_from_each_phy_and_flushed_scr_writes) {
  static const struct {
    u32 host_det, slave_det;
    bool slave, sata;
    bool phys_on, phys_off, on, off;
  } cases[] = {
      {3, 0, false, true, true, false, true, false},
      {1, 0, false, true, false, true, false, true},
      {1, 3, true, true, false, true, true, false},
      {0, 1, true, true, false, true, false, true},
      {3, 3, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    hand_host h(&scr_ops, 1);
    KASSERT(h.host != nullptr);
    ata_port* ap = h.host->ports[0];
    ap->ops = &scr_ops;
    if (!c.sata) ap->flags &= ~ATA_FLAG_SATA;
    if (c.slave) KASSERT_EQ(ata_slave_link_init(ap), 0);
    scr_det[0] = c.host_det;
    scr_det[1] = c.slave_det;
    KEXPECT_EQ(ata_phys_link_online(&ap->link), c.phys_on);
    KEXPECT_EQ(ata_phys_link_offline(&ap->link), c.phys_off);
    KEXPECT_EQ(ata_link_online(&ap->link), c.on);
    KEXPECT_EQ(ata_link_offline(&ap->link), c.off);
  }
  hand_host h(&scr_ops, 1);
  KASSERT(h.host != nullptr);
  ata_port* ap = h.host->ports[0];
  ap->ops = &scr_ops;
  KASSERT_EQ(ata_slave_link_init(ap), 0);
  trail[0] = '\0';
  KEXPECT_EQ(sata_scr_write_flush(ap->slave_link, SCR_CONTROL, 0x301), 0);
  KEXPECT_STREQ(trail, "w2 r2 ");  // the slave's PHY is the port's, not a multiplier's
  ap->flags &= ~ATA_FLAG_SATA;
  KEXPECT_EQ(sata_scr_write_flush(&ap->link, SCR_CONTROL, 0x301), -EOPNOTSUPP);
}

// A host record the driver allocated itself is made usable by
// ata_host_init: its lock and EH mutex work, device and operations are set.
KTEST(ata_core, a_host_the_driver_allocated_is_initialised) {
  static ata_host host;
  memset(&host, 0xA5, sizeof host);
  device dev{};
  ata_host_init(&host, &dev, &plain_ops);
  KEXPECT(host.dev == &dev);
  KEXPECT(host.ops == &plain_ops);
  u32 flags = spin_lock_irqsave(&host.lock);
  spin_unlock_irqrestore(&host.lock, flags);
  KEXPECT(mutex_trylock(&host.eh_mutex));
  mutex_unlock(&host.eh_mutex);
}

namespace {

u32 platform_host_no = ~0u;

int platform_ata_probe(platform_device* pdev) {
  const ata_port_info* ppi[] = {&ata_dummy_port_info, nullptr};
  ata_host* host = ata_host_alloc_pinfo(&pdev->dev, ppi, 1);
  if (!host) return -ENOMEM;
  int rc = ata_host_activate(host, 0, nullptr, 0, &tarn_sata_sht);
  if (!rc) platform_host_no = host->ports[0]->scsi_host->host_no;
  return rc;
}

platform_driver platform_ata_driver = {
    .probe = platform_ata_probe,
    .remove = ata_platform_remove_one,
    .driver = {.name = "ata_platform_test"},
};

}  // namespace

// A platform driver's host is detached by the library's remove: its port's
// SCSI host goes with it.
KTEST(ata_core, a_platform_host_is_detached_on_remove) {
  sata_stack_up();
  platform_device* pdev = nullptr;
  run_in_thread([&] {
    pdev = platform_device_alloc("ata_platform_test", -1);
    if (pdev && platform_device_add(pdev)) {
      platform_device_put(pdev);
      pdev = nullptr;
    }
    platform_driver_register(&platform_ata_driver);
    async_synchronize_full();
  }, 2000000, tick_once);
  KASSERT(pdev != nullptr);
  KASSERT(ata_host_of(&pdev->dev) != nullptr);
  scsi_host* shost = scsi_host_lookup(platform_host_no);
  KEXPECT(shost != nullptr);
  if (shost) scsi_host_put(shost);
  run_in_thread([&] {
    platform_driver_unregister(&platform_ata_driver);
    platform_device_unregister(pdev);
  }, 2000000, tick_once);
  shost = scsi_host_lookup(platform_host_no);
  KEXPECT(shost == nullptr);
  if (shost) scsi_host_put(shost);
}

// A command without data reaches the drive; one it does not know is
// aborted and reported as a device error.
KTEST(sata_disk, a_simple_command_runs_without_data) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.dev(0) != nullptr);
  zs_sata_counts before{}, after{};
  zs_ktest_sata_counts(0, &before);
  u32 flushed = ~0u, unknown = ~0u;
  run_in_thread([&] {
    flushed = ata_do_simple_cmd(rig.dev(0), ATA_CMD_FLUSH);
    unknown = ata_do_simple_cmd(rig.dev(0), 0xFE);
  }, 2000000, tick_once);
  zs_ktest_sata_counts(0, &after);
  KEXPECT_EQ(flushed, 0u);
  KEXPECT_EQ(unknown, AC_ERR_DEV);
  KEXPECT_EQ(after.flushes, before.flushes + 1);
  KEXPECT_EQ(after.last_command, 0xFEu);
}

// An internal command moves its data through every scatter entry: what a
// flat write put on the disk comes back split over two buffers.
KTEST(sata_disk, an_internal_command_reads_into_a_scatter_list) {
  sata_rig rig("port=0 sectors=8192");
  KASSERT(rig.dev(0) != nullptr);
  ata_device* dev = rig.dev(0);
  auto* flat = static_cast<u8*>(kmalloc(1024, GFP_KERNEL));
  auto* first = static_cast<u8*>(kzalloc(512, GFP_KERNEL));
  auto* second = static_cast<u8*>(kzalloc(512, GFP_KERNEL));
  for (u32 i = 0; i < 1024; ++i) flat[i] = static_cast<u8>(i * 7 + 1);
  auto rw = [dev](u8 command, u32 write_flag) {
    ata_taskfile tf;
    ata_tf_init(dev, &tf);
    tf.command = command;
    tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | ATA_TFLAG_LBA | write_flag;
    tf.protocol = ATA_PROT_DMA;
    tf.device |= ATA_LBA;
    tf.lbal = 16;
    tf.nsect = 2;
    return tf;
  };
  u32 wrote = ~0u, read = ~0u;
  run_in_thread([&] {
    ata_taskfile tf = rw(ATA_CMD_WRITE, ATA_TFLAG_WRITE);
    wrote = ata_exec_internal(dev, &tf, nullptr, DMA_TO_DEVICE_DIR, flat, 1024, 0);
    scatterlist sg[2];
    sg_init_table(sg, 2);
    sg_set_buf(&sg[0], first, 512);
    sg_set_buf(&sg[1], second, 512);
    tf = rw(ATA_CMD_READ, 0);
    read = ata_exec_internal_sg(dev, &tf, nullptr, DMA_FROM_DEVICE_DIR, sg, 2, 0);
  }, 2000000, tick_once);
  KEXPECT_EQ(wrote, 0u);
  KEXPECT_EQ(read, 0u);
  KEXPECT(!memcmp(first, flat, 512));
  KEXPECT(!memcmp(second, flat + 512, 512));
  kfree(flat);
  kfree(first);
  kfree(second);
}

}  // namespace zelvo::ktest
