// The ATA library's spine: host and port records and their life from
// allocation to detach, the inheritance of port operations, queued and
// internal commands, read/write taskfiles, and the boot options.
#include <asm/io.h>
#include <zelvo/async.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/libata.h>
#include <zelvo/moduleparam.h>
#include <zelvo/pci.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/sched.h>
#include <zelvo/scatterlist.h>
#include <zelvo/scsi.h>
#include <zelvo/slab.h>
#include <stdarg.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "libata.h"

namespace zelvo {

int libata_dma_mask = 0x7;  // disks, packet devices and CF may use DMA
int libata_fua = 0;
int atapi_enabled = 1;
int atapi_passthru16 = 1;
int atapi_dmadir = 0;
int ata_probe_timeout = 0;
int libata_allow_tpm = 0;
int libata_ignore_hpa = 0;

module_param_named_full("libata.dma", libata_dma, libata_dma_mask, int, 0444);
module_param_named_full("libata.fua", libata_fua, libata_fua, int, 0444);
module_param_named_full("libata.atapi_enabled", atapi_enabled, atapi_enabled, int, 0444);
module_param_named_full("libata.atapi_passthru16", atapi_passthru16, atapi_passthru16, int, 0444);
module_param_named_full("libata.atapi_dmadir", atapi_dmadir, atapi_dmadir, int, 0444);
module_param_named_full("libata.ata_probe_timeout", ata_probe_timeout, ata_probe_timeout, int, 0444);
module_param_named_full("libata.allow_tpm", allow_tpm, libata_allow_tpm, int, 0444);
module_param_named_full("libata.ignore_hpa", ignore_hpa, libata_ignore_hpa, int, 0644);

namespace {
u32 ata_print_id = 1;  // ports are numbered from 1 in registration order
}

u32 ata_new_print_id() { return __atomic_fetch_add(&ata_print_id, 1, __ATOMIC_RELAXED); }

// ---- messages ----

namespace {

void vprint(const char* level, const char* prefix, const char* fmt, va_list ap) {
  char buf[256];
  vsnprintf(buf, sizeof buf, fmt, ap);
  printk("%s%s%s", level, prefix, buf);
}

}  // namespace

void ata_port_printk(const ata_port* ap, const char* level, const char* fmt, ...) {
  char prefix[16];
  snprintf(prefix, sizeof prefix, "ata%u: ", ap->print_id);
  va_list args;
  va_start(args, fmt);
  vprint(level, prefix, fmt, args);
  va_end(args);
}

void ata_link_printk(const ata_link* link, const char* level, const char* fmt, ...) {
  char prefix[24];
  if (link->ap->nr_pmp_links || !ata_is_host_link(link))
    snprintf(prefix, sizeof prefix, "ata%u.%02u: ", link->ap->print_id, link->pmp);
  else snprintf(prefix, sizeof prefix, "ata%u: ", link->ap->print_id);
  va_list args;
  va_start(args, fmt);
  vprint(level, prefix, fmt, args);
  va_end(args);
}

void ata_dev_printk(const ata_device* dev, const char* level, const char* fmt, ...) {
  char prefix[24];
  snprintf(prefix, sizeof prefix, "ata%u.%02u: ", dev->link->ap->print_id, dev->link->pmp + dev->devno);
  va_list args;
  va_start(args, fmt);
  vprint(level, prefix, fmt, args);
  va_end(args);
}

// Error messages of the library: one per fifth of a second at most.
void ata_print_version(const device* dev, const char* version) {
  dev_printk(KERN_DEBUG, dev, "version %s\n", version);
}

int ata_ratelimit() {
  static DEFINE_RATELIMIT_STATE(ratelimit, HZ / 5, 1);
  return ___ratelimit(&ratelimit, "ata_ratelimit");
}

// Parts of the description are separated by one blank, not a comma.
void ata_port_desc(ata_port* ap, const char* fmt, ...) {
  ata_eh_info* ehi = &ap->link.eh_info;
  WARN_ON(!(ap->pflags & ATA_PFLAG_INITIALIZING));
  if (ehi->desc_len) __ata_ehi_push_desc(ehi, " ");
  va_list args;
  va_start(args, fmt);
  __ata_ehi_pushv_desc(ehi, fmt, args);
  va_end(args);
}

void ata_port_pbar_desc(ata_port* ap, int bar, s64 offset, const char* name) {
  pci_dev* pdev = to_pci_dev(ap->host->dev);
  u32 flags = pci_resource_flags(pdev, bar);
  const char* type = (flags & IORESOURCE_MEM) ? "m" : (flags & IORESOURCE_IO) ? "i" : "";
  auto start = static_cast<unsigned long long>(pci_resource_start(pdev, bar));
  if (offset < 0)
    ata_port_desc(ap, "%s %s%llu@0x%llx", name, type, static_cast<unsigned long long>(pci_resource_len(pdev, bar)),
                  start);
  else
    ata_port_desc(ap, "%s 0x%llx", name, start + static_cast<unsigned long long>(offset));
}

// ---- operation tables ----

void ata_finalize_port_ops(ata_port_operations* ops) {
  if (!ops || !ops->inherits) return;
  using slot = void (*)();
  constexpr size_t n = offsetof(ata_port_operations, inherits) / sizeof(slot);
  auto* dst = reinterpret_cast<slot*>(ops);
  for (const ata_port_operations* cur = ops->inherits; cur; cur = cur->inherits) {
    auto* src = reinterpret_cast<const slot*>(cur);
    for (size_t i = 0; i < n; ++i)
      if (!dst[i]) dst[i] = src[i];
  }
  // An error pointer says "no method" even where an ancestor has one.
  for (size_t i = 0; i < n; ++i)
    if (dst[i] && IS_ERR(reinterpret_cast<const void*>(dst[i]))) dst[i] = nullptr;
  ops->inherits = nullptr;
}

namespace {

// A copy of a table with its inherited slots filled in. The table itself
// is left alone: it may be a read-only library table or shared by other
// hosts. Null when out of memory.
ata_port_operations* ata_resolved_copy(const ata_port_operations* ops) {
  auto* copy = static_cast<ata_port_operations*>(kmalloc(sizeof(ata_port_operations), GFP_KERNEL));
  if (!copy) return nullptr;
  *copy = *ops;
  ata_finalize_port_ops(copy);
  return copy;
}

}  // namespace

int ata_port_resolve_ops(ata_port* ap) {
  if (!ap->ops || !ap->ops->inherits) return 0;
  ap->resolved_ops = ata_resolved_copy(ap->ops);
  if (!ap->resolved_ops) return -ENOMEM;
  ap->ops = ap->resolved_ops;
  return 0;
}

namespace {

// Points each port whose table inherits at a resolved copy of it; the
// host's table follows the port it came from, and a host table that no
// port uses gets a copy of its own.
int ata_host_resolve_ops(ata_host* host) {
  for (u32 i = 0; i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    const ata_port_operations* ops = ap->ops;
    int rc = ata_port_resolve_ops(ap);
    if (rc) return rc;
    if (host->ops == ops) host->ops = ap->ops;
  }
  if (host->ops && host->ops->inherits) {
    host->resolved_ops = ata_resolved_copy(host->ops);
    if (!host->resolved_ops) return -ENOMEM;
    host->ops = host->resolved_ops;
  }
  return 0;
}

u32 ata_dummy_qc_issue(ata_queued_cmd*) { return AC_ERR_SYSTEM; }
void ata_dummy_error_handler(ata_port*) {}

}  // namespace

const ata_port_operations ata_base_port_ops = {
    .qc_defer = ata_std_qc_defer,
    .prereset = ata_std_prereset,
    .postreset = ata_std_postreset,
    .error_handler = ata_std_error_handler,
    .sched_eh = ata_std_sched_eh,
    .end_eh = ata_std_end_eh,
};

const ata_port_operations sata_port_ops = {
    .qc_defer = ata_std_qc_defer,
    .hardreset = sata_std_hardreset,
    .inherits = &ata_base_port_ops,
};

const ata_port_operations ata_dummy_port_ops = {
    .qc_prep = [](ata_queued_cmd*) {},
    .qc_issue = ata_dummy_qc_issue,
    .error_handler = ata_dummy_error_handler,
    .sched_eh = ata_std_sched_eh,
    .end_eh = ata_std_end_eh,
};

const ata_port_info ata_dummy_port_info = {.port_ops = &ata_dummy_port_ops};

bool ata_port_is_dummy(const ata_port* ap) { return ap->ops == &ata_dummy_port_ops; }

// ---- records ----

u32 ata_link_max_devices(const ata_link* link) {
  if (ata_is_host_link(link) && (link->ap->flags & ATA_FLAG_SLAVE_POSS)) return 2;
  return 1;
}

ata_link* ata_link_next(ata_link* link, ata_port* ap, ata_link_iter_mode mode) {
  BUG_ON(mode > ATA_LITER_PMP_FIRST);
  bool pmp = sata_pmp_attached(ap);
  if (!link) return pmp && mode != ATA_LITER_HOST_FIRST ? ap->pmp_link : &ap->link;
  if (link == &ap->link) {
    if (mode == ATA_LITER_EDGE) return nullptr;
    if (pmp) return mode == ATA_LITER_HOST_FIRST ? ap->pmp_link : nullptr;
    return ap->slave_link;
  }
  if (link == ap->slave_link) return nullptr;
  if (++link < ap->pmp_link + ap->nr_pmp_links) return link;
  return mode == ATA_LITER_PMP_FIRST ? &ap->link : nullptr;
}

ata_device* ata_dev_next(ata_device* dev, ata_link* link, ata_dev_iter_mode mode) {
  BUG_ON(mode > ATA_DITER_ALL_REVERSE);
  bool reverse = mode == ATA_DITER_ENABLED_REVERSE || mode == ATA_DITER_ALL_REVERSE;
  bool enabled_only = mode == ATA_DITER_ENABLED || mode == ATA_DITER_ENABLED_REVERSE;
  ata_device* first = link->device;
  ata_device* last = link->device + ata_link_max_devices(link) - 1;
  do {
    if (!dev) {
      dev = reverse ? last : first;
    } else if (dev == (reverse ? first : last)) {
      return nullptr;
    } else {
      dev += reverse ? -1 : 1;
    }
  } while (enabled_only && !ata_dev_enabled(dev));
  return dev;
}

void ata_dev_init(ata_device* dev) {
  ata_link* link = dev->link;
  ata_port* ap = link->ap;
  // The speed limit belongs to the attached device and starts over with
  // it; the speed the last reset found stays, since probing re-initialises
  // the device after that reset.
  link->sata_spd_limit = link->hw_sata_spd_limit;
  u32 flags = spin_lock_irqsave(ap->lock);
  dev->flags &= ~ATA_DFLAG_CFG_MASK & ~0xFFF000u;
  dev->horkage = 0;
  spin_unlock_irqrestore(ap->lock, flags);
  memset(reinterpret_cast<u8*>(dev) + offsetof(ata_device, n_sectors), 0,
         offsetof(ata_device, ering) - offsetof(ata_device, n_sectors));
  dev->pio_mask = dev->mwdma_mask = dev->udma_mask = ~0u;
  dev->pio_mode = dev->dma_mode = dev->xfer_mode = 0xFF;
}

ata_link* ata_active_link(ata_port* ap) {
  ata_link* link = &ap->link;
  if (ata_tag_valid(link->active_tag)) return link;
  for (ata_link* l = ap->pmp_link; l && l < ap->pmp_link + ap->nr_pmp_links; ++l)
    if (ata_tag_valid(l->active_tag)) return l;
  return link;
}

void ata_link_init(ata_port* ap, ata_link* link, s32 pmp) {
  memset(reinterpret_cast<u8*>(link) + offsetof(ata_link, active_tag), 0,
         offsetof(ata_link, device) - offsetof(ata_link, active_tag));
  link->ap = ap;
  link->pmp = pmp;
  link->active_tag = ATA_TAG_POISON;
  link->hw_sata_spd_limit = ~0u;
  for (u32 i = 0; i < ATA_MAX_DEVICES; ++i) {
    ata_device* dev = &link->device[i];
    dev->link = link;
    dev->devno = i;
    ata_dev_init(dev);
  }
}

ata_port* ata_port_alloc(ata_host* host) {
  auto* ap = static_cast<ata_port*>(kzalloc(sizeof(ata_port), GFP_KERNEL));
  if (!ap) return nullptr;
  ap->pflags |= ATA_PFLAG_INITIALIZING | ATA_PFLAG_FROZEN;
  ap->lock = &host->lock;
  ap->print_id = ~0u;
  ap->host = host;
  ap->dev = host->dev;
  ap->msg_enable = 0x89;
  __mutex_init(&ap->scsi_scan_mutex, "&ap->scsi_scan_mutex", nullptr);
  INIT_DELAYED_WORK(&ap->hotplug_task, ata_scsi_hotplug);
  INIT_WORK(&ap->scsi_rescan_task, ata_scsi_dev_rescan);
  INIT_LIST_HEAD(&ap->eh_done_q);
  init_waitqueue_head(&ap->eh_wait_q);
  init_completion(&ap->park_req_pending);
  init_timer_key(&ap->fastdrain_timer, TIMER_DEFERRABLE, "ata_eh_fastdrain", nullptr);
  ap->fastdrain_timer.function = ata_eh_fastdrain_timerfn;
  ap->fastdrain_timer.data = reinterpret_cast<unsigned long>(ap);
  ap->cbl = ATA_CBL_NONE;
  ata_link_init(ap, &ap->link, 0);
  ata_sff_port_init(ap);
  ap->sector_buf = static_cast<u8*>(kzalloc(ATA_SECT_SIZE, GFP_KERNEL));
  return ap;
}

int ata_slave_link_init(ata_port* ap) {
  WARN_ON(ap->slave_link);
  WARN_ON(ap->flags & ATA_FLAG_PMP);
  auto* link = static_cast<ata_link*>(kzalloc(sizeof(ata_link), GFP_KERNEL));
  if (!link) return -ENOMEM;
  ata_link_init(ap, link, 1);
  ap->slave_link = link;
  return 0;
}

void ata_port_free(ata_port* ap) {
  del_timer_sync(&ap->fastdrain_timer);
  kfree(ap->slave_link);
  kfree(ap->resolved_ops);
  kfree(ap->sector_buf);
  kfree(ap);
}

namespace {

void ata_host_release(device*, void* res) {
  auto* host = *static_cast<ata_host**>(res);
  for (u32 i = 0; i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    if (!ap) continue;
    if (ap->scsi_host) scsi_host_put_ata(ap->scsi_host);
    ata_port_free(ap);
    host->ports[i] = nullptr;
  }
  kfree(host->resolved_ops);
  kfree(host);
}

}  // namespace

void ata_host_init(ata_host* host, device* dev, const ata_port_operations* ops) {
  spin_lock_init(&host->lock);
  __mutex_init(&host->eh_mutex, "&host->eh_mutex", nullptr);
  host->dev = dev;
  host->ops = ops;
}

ata_host* ata_host_alloc(device* dev, u32 max_ports) {
  size_t sz = sizeof(ata_host) + (max_ports + 1) * sizeof(ata_port*);
  auto* host = static_cast<ata_host*>(kzalloc(sz, GFP_KERNEL));
  if (!host) return nullptr;
  auto** res = static_cast<ata_host**>(devres_alloc(ata_host_release, sizeof(ata_host*), GFP_KERNEL));
  if (!res) {
    kfree(host);
    return nullptr;
  }
  *res = host;
  ata_host_init(host, dev, nullptr);
  host->n_ports = max_ports;
  for (u32 i = 0; i < max_ports; ++i) {
    ata_port* ap = ata_port_alloc(host);
    if (!ap) {
      ata_host_release(dev, res);
      devres_free(res);
      return nullptr;
    }
    ap->port_no = i;
    host->ports[i] = ap;
  }
  devres_add(dev, res);
  dev_set_drvdata(dev, host);
  return host;
}

ata_host* ata_host_alloc_pinfo(device* dev, const ata_port_info* const* ppi, u32 n_ports) {
  ata_host* host = ata_host_alloc(dev, n_ports);
  if (!host) return nullptr;
  const ata_port_info* pi = nullptr;
  for (u32 i = 0, j = 0; i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    if (ppi[j]) pi = ppi[j++];
    ap->pio_mask = pi->pio_mask;
    ap->mwdma_mask = pi->mwdma_mask;
    ap->udma_mask = pi->udma_mask;
    ap->flags |= pi->flags;
    ap->link.flags |= pi->link_flags;
    ap->ops = pi->port_ops;
    if (!host->ops && pi->port_ops != &ata_dummy_port_ops) host->ops = pi->port_ops;
    if (!host->private_data && pi->private_data) host->private_data = pi->private_data;
  }
  return host;
}

ata_host* ata_host_of(device* dev) { return static_cast<ata_host*>(dev_get_drvdata(dev)); }

// Released with the driver's other resources when it detaches, before
// the ports themselves go.
void ata_host_stop(device*, void* res) {
  auto* host = *static_cast<ata_host**>(res);
  WARN_ON(!(host->flags & ATA_HOST_STARTED));
  for (u32 i = 0; i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    if (ap->ops->port_stop) ap->ops->port_stop(ap);
  }
  if (host->ops && host->ops->host_stop) host->ops->host_stop(host);
}

int ata_host_start(ata_host* host) {
  if (host->flags & ATA_HOST_STARTED) return 0;
  int rc = ata_host_resolve_ops(host);
  if (rc) return rc;
  bool have_stop = host->ops && host->ops->host_stop;
  for (u32 i = 0; i < host->n_ports; ++i) have_stop |= host->ports[i]->ops->port_stop != nullptr;
  ata_host** stop_res = nullptr;
  if (have_stop) {
    stop_res = static_cast<ata_host**>(devres_alloc(ata_host_stop, sizeof(ata_host*), GFP_KERNEL));
    if (!stop_res) return -ENOMEM;
    *stop_res = host;
  }
  for (u32 i = 0; i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    if (ap->ops->port_start) {
      rc = ap->ops->port_start(ap);
      if (rc) {
        if (rc != -ENODEV) dev_printk(KERN_ERR, host->dev, "failed to start port %d (errno=%d)\n", i, rc);
        while (i--) {
          ata_port* prev = host->ports[i];
          if (prev->ops->port_stop) prev->ops->port_stop(prev);
        }
        if (stop_res) devres_free(stop_res);
        return rc;
      }
    }
    // Only an error handler thaws a port; one without is ready at once,
    // or its probe's IDENTIFY would be refused.
    if (ap->ops->error_handler) ata_eh_freeze_port(ap);
    else ap->pflags &= ~ATA_PFLAG_FROZEN;
  }
  // Added last, so that it runs before what the ports' start-up allocated.
  if (stop_res) devres_add(host->dev, stop_res);
  host->flags |= ATA_HOST_STARTED;
  return 0;
}

// Hands the port to its error handler for reset, identification and
// configuration of both devices.
void __ata_port_probe(ata_port* ap) {
  ata_eh_info* ehi = &ap->link.eh_info;
  u32 flags = spin_lock_irqsave(ap->lock);
  ehi->probe_mask |= (1u << ATA_MAX_DEVICES) - 1;
  ehi->action |= ATA_EH_RESET;
  ehi->flags |= ATA_EHI_NO_AUTOPSY | ATA_EHI_QUIET;
  ap->pflags &= ~ATA_PFLAG_INITIALIZING;
  ap->pflags |= ATA_PFLAG_LOADING;
  ata_port_schedule_eh(ap);
  spin_unlock_irqrestore(ap->lock, flags);
}

int ata_port_probe(ata_port* ap) {
  if (!ap->ops->error_handler) return ata_bus_probe(ap);
  __ata_port_probe(ap);
  ata_port_wait_eh(ap);
  return 0;
}

namespace {

// One port's boot probe, run as an asynchronous call. The ports of a host
// are probed one after another unless the host allows parallel scans, and
// their SCSI devices are always added in port order, so that disk names do
// not depend on which link came up first.
void async_port_probe(void* data, async_cookie_t cookie) {
  ata_port* ap = static_cast<ata_port*>(data);
  if (!(ap->host->flags & ATA_HOST_PARALLEL_SCAN) && ap->port_no != 0) async_synchronize_cookie(cookie);
  (void)ata_port_probe(ap);
  async_synchronize_cookie(cookie);
  ata_scsi_scan_host(ap, 1);
}

}  // namespace

int ata_host_register(ata_host* host, const scsi_host_template* sht) {
  if (!(host->flags & ATA_HOST_STARTED)) {
    dev_printk(KERN_ERR, host->dev, "BUG: trying to register unstarted host\n");
    return -EINVAL;
  }
  for (u32 i = host->n_ports; host->ports[i]; ++i) {
    ata_port_free(host->ports[i]);
    host->ports[i] = nullptr;
  }
  for (u32 i = 0; i < host->n_ports; ++i) host->ports[i]->print_id = ata_new_print_id();
  int rc = 0;
  for (u32 i = 0; i < host->n_ports && !rc; ++i) {
    rc = ata_tport_add(host->dev, host->ports[i]);
    if (rc) {
      while (i--) ata_tport_delete(host->ports[i]);
    }
  }
  if (rc) return rc;
  rc = ata_scsi_add_hosts(host, sht);
  if (rc) {
    for (u32 i = 0; i < host->n_ports; ++i) ata_tport_delete(host->ports[i]);
    return rc;
  }
  for (u32 i = 0; i < host->n_ports; ++i) {
    ata_port* ap = host->ports[i];
    if (ap->cbl == ATA_CBL_NONE && (ap->flags & ATA_FLAG_SATA)) ap->cbl = ATA_CBL_SATA;
    sata_link_init_spd(&ap->link);
    u32 xfer_mask = ata_pack_xfermask(ap->pio_mask, ap->mwdma_mask, ap->udma_mask);
    if (!ata_port_is_dummy(ap)) {
      ata_port_printk(ap, KERN_INFO, "%cATA max %s %s\n", (ap->flags & ATA_FLAG_SATA) ? 'S' : 'P',
                      ata_mode_string(xfer_mask), ap->link.eh_info.desc);
      ata_ehi_clear_desc(&ap->link.eh_info);
    } else {
      ata_port_printk(ap, KERN_INFO, "DUMMY\n");
    }
  }
  for (u32 i = 0; i < host->n_ports; ++i) async_schedule(async_port_probe, host->ports[i]);
  return 0;
}

int ata_host_activate(ata_host* host, int irq, irqreturn_t (*handler)(int, void*), u32 irq_flags,
                      const scsi_host_template* sht) {
  int rc = ata_host_start(host);
  if (rc) return rc;
  if (!irq) {
    for (u32 i = 0; i < host->n_ports; ++i) host->ports[i]->flags |= ATA_FLAG_PIO_POLLING;
    return ata_host_register(host, sht);
  }
  rc = devm_request_irq(host->dev, static_cast<u32>(irq), handler, irq_flags, dev_driver_string(host->dev), host);
  if (rc) return rc;
  for (u32 i = 0; i < host->n_ports; ++i) ata_port_desc(host->ports[i], "irq %d", irq);
  rc = ata_host_register(host, sht);
  if (rc) devm_free_irq(host->dev, static_cast<u32>(irq), host);
  return rc;
}

namespace {

void ata_port_detach(ata_port* ap) {
  if (ap->ops->error_handler) {
    u32 flags = spin_lock_irqsave(ap->lock);
    ap->pflags |= ATA_PFLAG_UNLOADING;
    ata_port_schedule_eh(ap);
    spin_unlock_irqrestore(ap->lock, flags);
    ata_port_wait_eh(ap);
  }
  cancel_delayed_work_sync(&ap->hotplug_task);
  // A rescan still queued would walk a port that is going away.
  cancel_work_sync(&ap->scsi_rescan_task);
  // The SCSI host hangs under the port's transport device: it goes first.
  ata_scsi_remove_port(ap);
  ata_tport_delete(ap);
}

}  // namespace

void ata_host_detach(ata_host* host) {
  // A port whose boot probe is still queued must not go away under it.
  if (!current_is_async()) async_synchronize_full();
  // The ports are stopped by ata_host_stop when the driver's resources go.
  for (u32 i = 0; i < host->n_ports; ++i) ata_port_detach(host->ports[i]);
}

void ata_pci_remove_one(pci_dev* pdev) {
  ata_host* host = ata_host_of(&pdev->dev);
  if (host) ata_host_detach(host);
}

int pci_test_config_bits(pci_dev* pdev, const pci_bits* bits) {
  u32 val;
  switch (bits->width) {
    case 1: {
      u8 v = 0;
      pci_read_config_byte(pdev, static_cast<int>(bits->reg), &v);
      val = v;
      break;
    }
    case 2: {
      u16 v = 0;
      pci_read_config_word(pdev, static_cast<int>(bits->reg), &v);
      val = v;
      break;
    }
    case 4:
      val = 0;
      pci_read_config_dword(pdev, static_cast<int>(bits->reg), &val);
      break;
    default:
      return -EINVAL;
  }
  return (val & bits->mask) == bits->val ? 1 : 0;
}

int ata_platform_remove_one(platform_device* pdev) {
  ata_host* host = ata_host_of(&pdev->dev);
  if (host) ata_host_detach(host);
  return 0;
}

// ---- queued commands ----

void ata_qc_reinit(ata_queued_cmd* qc) {
  qc->flags = 0;
  qc->cursg = nullptr;
  qc->cursg_ofs = 0;
  qc->nbytes = qc->extrabytes = qc->curbytes = 0;
  qc->n_elem = 0;
  qc->sg = nullptr;
  qc->err_mask = 0;
  qc->dma_dir = DMA_NONE_DIR;
  qc->sect_size = ATA_SECT_SIZE;
  ata_tf_init(qc->dev, &qc->tf);
  memset(&qc->result_tf, 0, sizeof qc->result_tf);
  qc->result_tf.command = ATA_DRDY;
}

void ata_tf_init(ata_device* dev, ata_taskfile* tf) {
  memset(tf, 0, sizeof *tf);
  tf->ctl = dev->link->ap->ctl;
  tf->device = dev->devno == 0 ? ATA_DEVICE_OBS : ATA_DEVICE_OBS | ATA_DEV1;
}

ata_queued_cmd* ata_qc_new_init(ata_device* dev) {
  ata_port* ap = dev->link->ap;
  if (ap->pflags & ATA_PFLAG_FROZEN) return nullptr;
  for (u32 tag = 0; tag < ATA_TAG_INTERNAL; ++tag) {
    if (ap->qc_allocated & (1u << tag)) continue;
    ap->qc_allocated |= 1u << tag;
    ata_queued_cmd* qc = &ap->qcmd[tag];
    qc->tag = tag;
    qc->scsicmd = nullptr;
    qc->ap = ap;
    qc->dev = dev;
    ata_qc_reinit(qc);
    return qc;
  }
  return nullptr;
}

void ata_qc_free(ata_queued_cmd* qc) {
  qc->flags = 0;
  if (ata_tag_valid(qc->tag)) {
    qc->ap->qc_allocated &= ~(1u << qc->tag);
    qc->tag = ATA_TAG_POISON;
  }
}

void ata_sg_init(ata_queued_cmd* qc, scatterlist* sg, u32 n_elem) {
  qc->sg = sg;
  qc->n_elem = n_elem;
  qc->cursg = sg;
}

// Many packet devices mishandle DMA of lengths that are not multiples of
// 16 bytes (sense and mode data, for one).
int atapi_check_dma(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  if (!(qc->dev->horkage & HORK_ATAPI_MOD16_DMA) && (qc->nbytes & 15)) return 1;
  return ap->ops->check_atapi_dma ? ap->ops->check_atapi_dma(qc) : 0;
}

// Queued commands may share the link with each other, never with a
// non-queued one; a non-queued command needs the link to itself.
int ata_std_qc_defer(ata_queued_cmd* qc) {
  ata_link* link = qc->dev->link;
  if (qc->tf.protocol == ATA_PROT_NCQ) return ata_tag_valid(link->active_tag) ? 1 : 0;
  if (ata_tag_valid(link->active_tag) || link->sactive) return 1;
  return 0;
}

void ata_qc_issue(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  ata_link* link = qc->dev->link;
  u8 prot = qc->tf.protocol;
  WARN_ON_ONCE(ap->ops->error_handler && ata_tag_valid(link->active_tag));
  if (prot == ATA_PROT_NCQ) {
    WARN_ON_ONCE(link->sactive & (1u << qc->tag));
    if (!link->sactive) ap->nr_active_links++;
    link->sactive |= 1u << qc->tag;
  } else {
    WARN_ON_ONCE(link->sactive);
    ap->nr_active_links++;
    link->active_tag = qc->tag;
  }
  qc->flags |= ATA_QCFLAG_ACTIVE;
  ap->qc_active |= 1u << qc->tag;
  if (ata_is_data(prot) && (!qc->sg || !qc->n_elem || !qc->nbytes)) {
    WARN_ON_ONCE(1);
    qc->err_mask |= AC_ERR_SYSTEM;
    ata_qc_complete(qc);
    return;
  }
  if (ata_is_dma(prot) || (ata_is_pio(prot) && (ap->flags & ATA_FLAG_PIO_DMA))) {
    if (ata_sg_map(qc)) {
      qc->err_mask |= AC_ERR_SYSTEM;
      ata_qc_complete(qc);
      return;
    }
  }
  if (qc->dev->flags & ATA_DFLAG_SLEEPING) {
    link->eh_info.action |= ATA_EH_RESET;
    ata_ehi_push_desc(&link->eh_info, "waking up from sleep");
    ata_port_abort(ap);
    return;
  }
  ap->ops->qc_prep(qc);
  qc->err_mask |= ap->ops->qc_issue(qc);
  if (qc->err_mask) ata_qc_complete(qc);
}

namespace {

void fill_result_tf(ata_queued_cmd* qc) {
  qc->result_tf.flags = qc->tf.flags;
  if (qc->ap->ops->qc_fill_rtf) qc->ap->ops->qc_fill_rtf(qc);
}

}  // namespace

void __ata_qc_complete(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  ata_link* link = qc->dev->link;
  WARN_ON_ONCE(!(qc->flags & ATA_QCFLAG_ACTIVE));
  if (qc->flags & ATA_QCFLAG_DMAMAP) ata_sg_clean(qc);
  if (qc->tf.protocol == ATA_PROT_NCQ) {
    link->sactive &= ~(1u << qc->tag);
    if (!link->sactive && ap->nr_active_links) ap->nr_active_links--;
  } else {
    link->active_tag = ATA_TAG_POISON;
    if (ap->nr_active_links) ap->nr_active_links--;
  }
  if ((qc->flags & ATA_QCFLAG_CLEAR_EXCL) && ap->excl_link == link) ap->excl_link = nullptr;
  qc->flags &= ~ATA_QCFLAG_ACTIVE;
  ap->qc_active &= ~(1u << qc->tag);
  qc->complete_fn(qc);
}

void ata_qc_complete(ata_queued_cmd* qc) {
  ata_port* ap = qc->ap;
  ata_device* dev = qc->dev;
  if (qc->err_mask) qc->flags |= ATA_QCFLAG_FAILED;
  // An old-style port's timed-out command belongs to its eng_timeout.
  if (!ap->ops->error_handler) {
    if (qc->flags & ATA_QCFLAG_EH_SCHEDULED) return;
    if (qc->err_mask || (qc->flags & ATA_QCFLAG_RESULT_TF)) fill_result_tf(qc);
    __ata_qc_complete(qc);
    return;
  }
  if (qc->tag == ATA_TAG_INTERNAL) {
    fill_result_tf(qc);
    __ata_qc_complete(qc);
    return;
  }
  if (qc->flags & ATA_QCFLAG_FAILED) {
    fill_result_tf(qc);
    ata_qc_schedule_eh(qc);
    return;
  }
  WARN_ON_ONCE(ap->pflags & ATA_PFLAG_FROZEN);
  if (qc->flags & ATA_QCFLAG_RESULT_TF) fill_result_tf(qc);
  switch (qc->tf.command) {
    case ATA_CMD_SET_FEATURES:
      if (qc->tf.feature != SETFEATURES_WC_ON && qc->tf.feature != SETFEATURES_WC_OFF) break;
      [[fallthrough]];
    case ATA_CMD_INIT_DEV_PARAMS:
    case ATA_CMD_SET_MULTI:
      dev->link->eh_info.dev_action[dev->devno] |= ATA_EH_REVALIDATE;
      ata_port_schedule_eh(ap);
      break;
    case ATA_CMD_SLEEP: dev->flags |= ATA_DFLAG_SLEEPING; break;
    default: break;
  }
  if (dev->flags & ATA_DFLAG_DUBIOUS_XFER) {
    bool pio_with_dma_modes = ata_is_pio(qc->tf.protocol) && (dev->mwdma_mask || dev->udma_mask) &&
                              ata_id_xfermask(dev->id) & (ATA_MASK_MWDMA | ATA_MASK_UDMA);
    if (ata_is_data(qc->tf.protocol) && !pio_with_dma_modes) dev->flags &= ~ATA_DFLAG_DUBIOUS_XFER;
  }
  __ata_qc_complete(qc);
}

int ata_qc_complete_multiple(ata_port* ap, u32 qc_active) {
  u32 done_mask = ap->qc_active ^ qc_active;
  // A command may only leave the active set here, never join it.
  if (done_mask & qc_active) {
    ata_port_printk(ap, KERN_ERR, "illegal qc_active transition (%08x->%08x)\n", ap->qc_active, qc_active);
    return -EINVAL;
  }
  int nr_done = 0;
  for (u32 tag = 0; done_mask; ++tag, done_mask >>= 1) {
    if (!(done_mask & 1)) continue;
    ata_queued_cmd* qc = ata_qc_from_tag(ap, tag);
    // A command the error handler owns is finished by it.
    if (ap->ops->error_handler && (!(qc->flags & ATA_QCFLAG_ACTIVE) || (qc->flags & ATA_QCFLAG_FAILED))) continue;
    ata_qc_complete(qc);
    nr_done++;
  }
  return nr_done;
}

// ---- internal commands ----

namespace {

void ata_qc_complete_internal(ata_queued_cmd* qc) { complete(static_cast<completion*>(qc->private_data)); }

}  // namespace

u32 ata_exec_internal_sg(ata_device* dev, ata_taskfile* tf, const u8* cdb, int dma_dir, scatterlist* sgl,
                         u32 n_elem, u32 timeout_ms) {
  ata_link* link = dev->link;
  ata_port* ap = link->ap;
  u8 command = tf->command;  // the taskfile is overwritten by the result
  u32 flags = spin_lock_irqsave(ap->lock);
  if (ap->pflags & ATA_PFLAG_FROZEN) {
    spin_unlock_irqrestore(ap->lock, flags);
    return AC_ERR_SYSTEM;
  }
  u32 tag = ap->ops->error_handler ? ATA_TAG_INTERNAL : 0;
  BUG_ON(ap->qc_allocated & (1u << tag));
  ap->qc_allocated |= 1u << tag;
  ata_queued_cmd* qc = &ap->qcmd[tag];
  qc->tag = tag;
  qc->scsicmd = nullptr;
  qc->ap = ap;
  qc->dev = dev;
  ata_qc_reinit(qc);
  u32 preempted_tag = link->active_tag, preempted_sactive = link->sactive;
  u32 preempted_qc_active = ap->qc_active, preempted_nr_active_links = ap->nr_active_links;
  link->active_tag = ATA_TAG_POISON;
  link->sactive = 0;
  ap->qc_active = 0;
  ap->nr_active_links = 0;
  qc->tf = *tf;
  if (cdb) memcpy(qc->cdb, cdb, 16);
  // Bridges to packet devices need the direction of a DMA read spelt out.
  if (tf->protocol == ATAPI_PROT_DMA && (dev->flags & ATA_DFLAG_DMADIR) && dma_dir == DMA_FROM_DEVICE_DIR)
    qc->tf.feature |= ATAPI_DMADIR;
  qc->flags |= ATA_QCFLAG_RESULT_TF;
  qc->dma_dir = dma_dir;
  if (dma_dir != DMA_NONE_DIR && sgl && n_elem) {
    u32 nbytes = 0;
    for (u32 i = 0; i < n_elem; ++i) nbytes += sgl[i].length;
    ata_sg_init(qc, sgl, n_elem);
    qc->nbytes = nbytes;
  }
  completion wait;
  init_completion(&wait);
  qc->private_data = &wait;
  qc->complete_fn = ata_qc_complete_internal;
  ata_qc_issue(qc);
  spin_unlock_irqrestore(ap->lock, flags);

  bool auto_timeout = false;
  if (!timeout_ms) {
    if (ata_probe_timeout) timeout_ms = static_cast<u32>(ata_probe_timeout) * 1000;
    else {
      timeout_ms = ata_internal_cmd_timeout(dev, command);
      auto_timeout = true;
    }
  }
  bool eh_owner = ap->ops->error_handler && ap->host->eh_owner == get_current();
  if (eh_owner) ata_eh_release(ap);
  unsigned long left = wait_for_completion_timeout(&wait, msecs_to_jiffies(timeout_ms));
  if (eh_owner) ata_eh_acquire(ap);
  ata_sff_flush_pio_task(ap);
  if (!left) {
    flags = spin_lock_irqsave(ap->lock);
    if (qc->flags & ATA_QCFLAG_ACTIVE) {
      qc->err_mask |= AC_ERR_TIMEOUT;
      if (ap->ops->error_handler) ata_port_freeze(ap);
      else ata_qc_complete(qc);
      if (ap->msg_enable & 0x8) ata_dev_printk(dev, KERN_WARNING, "qc timeout (cmd 0x%x)\n", command);
    }
    spin_unlock_irqrestore(ap->lock, flags);
  }
  if (ap->ops->post_internal_cmd) ap->ops->post_internal_cmd(qc);
  if (qc->flags & ATA_QCFLAG_FAILED) {
    if (qc->result_tf.command & (ATA_ERR | ATA_DF)) qc->err_mask |= AC_ERR_DEV;
    if (!qc->err_mask) qc->err_mask |= AC_ERR_OTHER;
    if (qc->err_mask & ~AC_ERR_OTHER) qc->err_mask &= ~AC_ERR_OTHER;
  }
  flags = spin_lock_irqsave(ap->lock);
  *tf = qc->result_tf;
  u32 err_mask = qc->err_mask;
  ata_qc_free(qc);
  link->active_tag = preempted_tag;
  link->sactive = preempted_sactive;
  ap->qc_active = preempted_qc_active;
  ap->nr_active_links = preempted_nr_active_links;
  spin_unlock_irqrestore(ap->lock, flags);
  if ((err_mask & AC_ERR_TIMEOUT) && auto_timeout) ata_internal_cmd_timed_out(dev, command);
  return err_mask;
}

u32 ata_exec_internal(ata_device* dev, ata_taskfile* tf, const u8* cdb, int dma_dir, void* buf, u32 buflen,
                      u32 timeout_ms) {
  scatterlist sg;
  scatterlist* psg = nullptr;
  u32 n_elem = 0;
  if (dma_dir != DMA_NONE_DIR) {
    WARN_ON(!buf);
    if (buf) {
      sg_init_one(&sg, buf, buflen);
      psg = &sg;
      n_elem = 1;
    }
  }
  return ata_exec_internal_sg(dev, tf, cdb, dma_dir, psg, n_elem, timeout_ms);
}

u32 ata_do_simple_cmd(ata_device* dev, u8 cmd) {
  ata_taskfile tf;
  ata_tf_init(dev, &tf);
  tf.command = cmd;
  tf.flags |= ATA_TFLAG_DEVICE;
  tf.protocol = ATA_PROT_NODATA;
  return ata_exec_internal(dev, &tf, nullptr, DMA_NONE_DIR, nullptr, 0, 0);
}

u32 ata_dev_set_feature(ata_device* dev, u8 enable, u8 feature) {
  ata_taskfile tf;
  ata_tf_init(dev, &tf);
  tf.command = ATA_CMD_SET_FEATURES;
  tf.feature = enable;
  tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
  tf.protocol = ATA_PROT_NODATA;
  tf.nsect = feature;
  return ata_exec_internal(dev, &tf, nullptr, DMA_NONE_DIR, nullptr, 0, 0);
}

// ---- read/write taskfiles ----

namespace {

const u8 ata_rw_cmds[24] = {
    ATA_CMD_READ_MULTI, ATA_CMD_WRITE_MULTI, ATA_CMD_READ_MULTI_EXT, ATA_CMD_WRITE_MULTI_EXT, 0, 0, 0,
    ATA_CMD_WRITE_MULTI_FUA_EXT,
    ATA_CMD_READ_PIO, ATA_CMD_WRITE_PIO, ATA_CMD_READ_PIO_EXT, ATA_CMD_WRITE_PIO_EXT, 0, 0, 0, 0,
    ATA_CMD_READ, ATA_CMD_WRITE, ATA_CMD_READ_EXT, ATA_CMD_WRITE_EXT, 0, 0, 0, ATA_CMD_WRITE_FUA_EXT,
};

int ata_rwcmd_protocol(ata_taskfile* tf, ata_device* dev) {
  int fua = tf->flags & ATA_TFLAG_FUA ? 4 : 0;
  int lba48 = tf->flags & ATA_TFLAG_LBA48 ? 2 : 0;
  int write = tf->flags & ATA_TFLAG_WRITE ? 1 : 0;
  int index;
  if ((dev->flags & ATA_DFLAG_PIO) || (lba48 && (dev->link->ap->flags & ATA_FLAG_PIO_LBA48))) {
    tf->protocol = ATA_PROT_PIO;
    index = dev->multi_count ? 0 : 8;
  } else {
    tf->protocol = ATA_PROT_DMA;
    index = 16;
  }
  u8 cmd = ata_rw_cmds[index + fua + lba48 + write];
  if (!cmd) return -EINVAL;
  tf->command = cmd;
  return 0;
}

bool lba_28_ok(u64 block, u32 n_block) { return block + n_block < 0x0FFFFFFF && n_block <= 256; }
bool lba_48_ok(u64 block, u32 n_block) { return block + n_block - 1 < (1ull << 48) && n_block <= 65536; }

}  // namespace

namespace {

// A queued read or write: the tag goes into the count register, the
// sector count into the feature registers.
int build_fpdma_tf(ata_taskfile* tf, u64 block, u32 n_block, u32 tag) {
  if (!lba_48_ok(block, n_block)) return -ERANGE;
  tf->protocol = ATA_PROT_NCQ;
  tf->flags |= ATA_TFLAG_LBA | ATA_TFLAG_LBA48;
  tf->command = tf->flags & ATA_TFLAG_WRITE ? ATA_CMD_FPDMA_WRITE : ATA_CMD_FPDMA_READ;
  tf->nsect = static_cast<u8>(tag << 3);
  tf->hob_feature = static_cast<u8>(n_block >> 8);
  tf->feature = static_cast<u8>(n_block);
  tf->hob_lbah = static_cast<u8>(block >> 40);
  tf->hob_lbam = static_cast<u8>(block >> 32);
  tf->hob_lbal = static_cast<u8>(block >> 24);
  tf->lbah = static_cast<u8>(block >> 16);
  tf->lbam = static_cast<u8>(block >> 8);
  tf->lbal = static_cast<u8>(block);
  tf->device = ATA_LBA;
  if (tf->flags & ATA_TFLAG_FUA) tf->device |= 1 << 7;
  return 0;
}

}  // namespace

int ata_build_rw_tf(ata_taskfile* tf, ata_device* dev, u64 block, u32 n_block, u32 tf_flags, u32 tag) {
  tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE | tf_flags;
  if (ata_ncq_enabled(dev) && tag != ATA_TAG_INTERNAL) return build_fpdma_tf(tf, block, n_block, tag);
  if (dev->flags & ATA_DFLAG_LBA) {
    tf->flags |= ATA_TFLAG_LBA;
    if (lba_28_ok(block, n_block)) {
      tf->device |= static_cast<u8>((block >> 24) & 0xF);
    } else if (lba_48_ok(block, n_block)) {
      if (!(dev->flags & ATA_DFLAG_LBA48)) return -ERANGE;
      tf->flags |= ATA_TFLAG_LBA48;
      tf->hob_nsect = static_cast<u8>(n_block >> 8);
      tf->hob_lbah = static_cast<u8>(block >> 40);
      tf->hob_lbam = static_cast<u8>(block >> 32);
      tf->hob_lbal = static_cast<u8>(block >> 24);
    } else {
      return -ERANGE;
    }
    if (ata_rwcmd_protocol(tf, dev) < 0) return -EINVAL;
    tf->nsect = static_cast<u8>(n_block);
    tf->lbah = static_cast<u8>(block >> 16);
    tf->lbam = static_cast<u8>(block >> 8);
    tf->lbal = static_cast<u8>(block);
    tf->device |= ATA_LBA;
    return 0;
  }
  if (!lba_28_ok(block, n_block)) return -ERANGE;
  if (ata_rwcmd_protocol(tf, dev) < 0) return -EINVAL;
  if (!dev->sectors || !dev->heads) return -ERANGE;
  u32 track = static_cast<u32>(block / dev->sectors);
  u32 cyl = track / dev->heads, head = track % dev->heads;
  u32 sect = static_cast<u32>(block % dev->sectors) + 1;
  if ((cyl >> 16) || (head >> 4) || (sect >> 8) || !sect) return -ERANGE;
  tf->nsect = static_cast<u8>(n_block);
  tf->lbal = static_cast<u8>(sect);
  tf->lbam = static_cast<u8>(cyl);
  tf->lbah = static_cast<u8>(cyl >> 8);
  tf->device |= static_cast<u8>(head);
  return 0;
}

int atapi_cmd_type(u8 opcode) {
  // Packet-command opcodes of the multimedia set beside the SCSI ones.
  constexpr u8 WRITE_AND_VERIFY_10 = 0x2E, READ_CD_MSF = 0xB9, READ_CD = 0xBE, ATA_12 = 0xA1;
  switch (opcode) {
    case READ_10:
    case READ_12:
      return ATAPI_READ;
    case WRITE_10:
    case WRITE_12:
    case WRITE_AND_VERIFY_10:
      return ATAPI_WRITE;
    case READ_CD:
    case READ_CD_MSF:
      return ATAPI_READ_CD;
    case ATA_16:
    case ATA_12:
      return atapi_passthru16 ? ATAPI_PASS_THRU : ATAPI_MISC;
    default:
      return ATAPI_MISC;
  }
}

u64 ata_tf_to_lba48(const ata_taskfile* tf) {
  return u64(tf->hob_lbah) << 40 | u64(tf->hob_lbam) << 32 | u64(tf->hob_lbal) << 24 | u64(tf->lbah) << 16 |
         u64(tf->lbam) << 8 | tf->lbal;
}

u64 ata_tf_to_lba(const ata_taskfile* tf) {
  return u64(tf->device & 0xF) << 24 | u64(tf->lbah) << 16 | u64(tf->lbam) << 8 | tf->lbal;
}

u64 ata_tf_read_block(const ata_taskfile* tf, ata_device* dev) {
  if (tf->flags & ATA_TFLAG_LBA) return (tf->flags & ATA_TFLAG_LBA48) ? ata_tf_to_lba48(tf) : ata_tf_to_lba(tf);
  u32 cyl = tf->lbam | tf->lbah << 8, head = tf->device & 0xF, sect = tf->lbal;
  if (!sect) {
    if (dev) ata_dev_printk(dev, KERN_WARNING, "device reported invalid CHS sector 0\n");
    sect = 1;
  }
  if (!dev) return 0;
  return (u64(cyl) * dev->heads + head) * dev->sectors + sect - 1;
}

void ata_tf_to_fis(const ata_taskfile* tf, u8 pmp, int is_cmd, u8* fis) {
  memset(fis, 0, 20);
  fis[0] = 0x27;
  fis[1] = static_cast<u8>((pmp & 0xF) | (is_cmd ? 0x80 : 0));
  fis[2] = tf->command;
  fis[3] = tf->feature;
  fis[4] = tf->lbal;
  fis[5] = tf->lbam;
  fis[6] = tf->lbah;
  fis[7] = tf->device;
  fis[8] = tf->hob_lbal;
  fis[9] = tf->hob_lbam;
  fis[10] = tf->hob_lbah;
  fis[11] = tf->hob_feature;
  fis[12] = tf->nsect;
  fis[13] = tf->hob_nsect;
  fis[15] = tf->ctl;
}

void ata_tf_from_fis(const u8* fis, ata_taskfile* tf) {
  tf->command = fis[2];
  tf->feature = fis[3];
  tf->lbal = fis[4];
  tf->lbam = fis[5];
  tf->lbah = fis[6];
  tf->device = fis[7];
  tf->hob_lbal = fis[8];
  tf->hob_lbam = fis[9];
  tf->hob_lbah = fis[10];
  tf->nsect = fis[12];
  tf->hob_nsect = fis[13];
}

// ---- start-up ----

namespace {
bool ata_ready;
}  // namespace

int ata_init() {
  if (ata_ready) return 0;
  ata_parse_force_param();
  int rc = ata_sff_init();
  if (rc) {
    ata_free_force_param();
    return rc;
  }
  rc = libata_transport_init();
  if (!rc) {
    rc = ata_attach_transport();
    if (rc) libata_transport_exit();
  }
  if (rc) {
    ata_sff_exit();
    ata_free_force_param();
    return rc;
  }
  ata_ready = true;
  printk(KERN_DEBUG "libata version 3.00 loaded.\n");
  return 0;
}

subsys_initcall(ata_init);

// The reverse of ata_init, for a library without hosts.
void ata_exit() {
  if (!ata_ready) return;
  ata_release_transport();
  libata_transport_exit();
  ata_sff_exit();
  ata_free_force_param();
  ata_ready = false;
}

}  // namespace zelvo
