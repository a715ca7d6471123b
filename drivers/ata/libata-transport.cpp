// The ATA transport classes: every port, link and device is a device of
// its own in sysfs ("ata%d", "link%d", "dev%d.%d"), with read-only
// attributes in the classes "ata_port", "ata_link" and "ata_device".
#include <zelvo/attribute_container.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/libata.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/utility.h>

#include "libata.h"

namespace zelvo {

namespace {

transport_class ata_port_class = {.class_ = {.name = "ata_port"}};
transport_class ata_link_class = {.class_ = {.name = "ata_link"}};
transport_class ata_device_class = {.class_ = {.name = "ata_device"}};
const device_type ata_port_type = {.name = "ata_port"};

// The object behind a transport device, from its class device.
template <typename T> T* object_of(device* classdev) { return static_cast<T*>(dev_get_drvdata(classdev->parent)); }

int fls32(u32 v) { return v ? 32 - __builtin_clz(v) : 0; }

long show_spd(u32 value, char* buf) { return sprintf(buf, "%s\n", sata_spd_string(static_cast<u32>(fls32(value)))); }

// ---- port ----

long show_nr_pmp_links(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "%d\n", static_cast<int>(object_of<ata_port>(dev)->nr_pmp_links));
}
long show_idle_irq(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "%ld\n", static_cast<long>(object_of<ata_port>(dev)->stats.idle_irq));
}

// ---- link ----

long show_hw_spd_limit(device* dev, device_attribute*, char* buf) {
  return show_spd(object_of<ata_link>(dev)->hw_sata_spd_limit, buf);
}
long show_spd_limit(device* dev, device_attribute*, char* buf) {
  return show_spd(object_of<ata_link>(dev)->sata_spd_limit, buf);
}
long show_spd_now(device* dev, device_attribute*, char* buf) { return show_spd(object_of<ata_link>(dev)->sata_spd, buf); }

// ---- device ----

const char* const class_names[] = {"unknown", "ata", "ata", "atapi", "atapi", "pmp", "pmp", "semb", "semb", "none"};

struct mode_name {
  u8 mode;
  const char* name;
};
const mode_name mode_names[] = {
    {0x47, "XFER_UDMA_7"},   {0x46, "XFER_UDMA_6"},   {0x45, "XFER_UDMA_5"},   {0x44, "XFER_UDMA_4"},
    {0x43, "XFER_UDMA_3"},   {0x42, "XFER_UDMA_2"},   {0x41, "XFER_UDMA_1"},   {0x40, "XFER_UDMA_0"},
    {0x24, "XFER_MW_DMA_4"}, {0x23, "XFER_MW_DMA_3"}, {0x22, "XFER_MW_DMA_2"}, {0x21, "XFER_MW_DMA_1"},
    {0x20, "XFER_MW_DMA_0"}, {0x12, "XFER_SW_DMA_2"}, {0x11, "XFER_SW_DMA_1"}, {0x10, "XFER_SW_DMA_0"},
    {0x0E, "XFER_PIO_6"},    {0x0D, "XFER_PIO_5"},    {0x0C, "XFER_PIO_4"},    {0x0B, "XFER_PIO_3"},
    {0x0A, "XFER_PIO_2"},    {0x09, "XFER_PIO_1"},    {0x08, "XFER_PIO_0"},    {0x00, "XFER_PIO_SLOW"},
};

const char* const err_names[] = {"DeviceError", "HostStateMachineError", "Timeout", "MediaError",
                                 "BusError",    "HostBusError",          "SystemError", "InvalidArg",
                                 "Unknown",     "NoDeviceHint",          "NCQError"};

long show_mode(u8 mode, char* buf) {
  for (const mode_name& m : mode_names)
    if (m.mode == mode) return sprintf(buf, "%s\n", m.name);
  return sprintf(buf, "\n");
}

long show_class(device* dev, device_attribute*, char* buf) {
  u32 cls = object_of<ata_device>(dev)->dev_class;
  return sprintf(buf, "%s\n", cls < array_size(class_names) ? class_names[cls] : "");
}
long show_pio_mode(device* dev, device_attribute*, char* buf) { return show_mode(object_of<ata_device>(dev)->pio_mode, buf); }
long show_dma_mode(device* dev, device_attribute*, char* buf) { return show_mode(object_of<ata_device>(dev)->dma_mode, buf); }
long show_xfer_mode(device* dev, device_attribute*, char* buf) {
  return show_mode(object_of<ata_device>(dev)->xfer_mode, buf);
}
long show_spdn_cnt(device* dev, device_attribute*, char* buf) {
  return sprintf(buf, "%d\n", static_cast<int>(object_of<ata_device>(dev)->spdn_cnt));
}

// Newest first, as far as entries were recorded.
long show_ering(device* dev, device_attribute*, char* buf) {
  const ata_ering& ering = object_of<ata_device>(dev)->ering;
  long len = 0;
  s32 idx = ering.cursor;
  for (u32 n = 0; n < ATA_ERING_SIZE; ++n) {
    const ata_ering_entry& ent = ering.ring[idx];
    if (!ent.err_mask) break;
    u64 secs = ent.timestamp / HZ, usecs = (ent.timestamp % HZ) * (1000000 / HZ);
    len += sprintf(buf + len, "[%5lu.%06lu]", static_cast<unsigned long>(secs), static_cast<unsigned long>(usecs));
    bool first = true;
    for (u32 bit = 0; bit < array_size(err_names); ++bit) {
      if (!(ent.err_mask & (1u << bit))) continue;
      len += sprintf(buf + len, "%s%s", first ? "" : ", ", err_names[bit]);
      first = false;
    }
    len += sprintf(buf + len, "\n");
    idx = (idx + static_cast<s32>(ATA_ERING_SIZE) - 1) % static_cast<s32>(ATA_ERING_SIZE);
  }
  return len;
}

long show_id(device* dev, device_attribute*, char* buf) {
  const ata_device* ata = object_of<ata_device>(dev);
  if (ata->dev_class == ATA_DEV_PMP) return 0;
  long len = 0;
  for (u32 i = 0; i < ATA_ID_WORDS; ++i) len += sprintf(buf + len, "%04x%c", ata->id[i], (i + 1) % 8 ? ' ' : '\n');
  return len;
}

// Only port multipliers keep their registers; no disk has any.
long show_gscr(device* dev, device_attribute*, char* buf) {
  const ata_device* ata = object_of<ata_device>(dev);
  if (ata->dev_class != ATA_DEV_PMP) return 0;
  long len = 0;
  for (u32 i = 0; i < SATA_PMP_GSCR_DWORDS; ++i)
    len += sprintf(buf + len, "%08x%c", ata->gscr[i], (i + 1) % 4 ? ' ' : '\n');
  return len;
}

device_attribute port_attrs[] = {{{"nr_pmp_links", 0444}, show_nr_pmp_links, nullptr},
                                 {{"idle_irq", 0444}, show_idle_irq, nullptr}};
device_attribute link_attrs[] = {{{"hw_sata_spd_limit", 0444}, show_hw_spd_limit, nullptr},
                                 {{"sata_spd_limit", 0444}, show_spd_limit, nullptr},
                                 {{"sata_spd", 0444}, show_spd_now, nullptr}};
device_attribute dev_attrs[] = {
    {{"class", 0444}, show_class, nullptr},         {{"pio_mode", 0444}, show_pio_mode, nullptr},
    {{"dma_mode", 0444}, show_dma_mode, nullptr},   {{"xfer_mode", 0444}, show_xfer_mode, nullptr},
    {{"spdn_cnt", 0444}, show_spdn_cnt, nullptr},   {{"ering", 0444}, show_ering, nullptr},
    {{"id", 0444}, show_id, nullptr},               {{"gscr", 0444}, show_gscr, nullptr}};
device_attribute* port_attr_list[] = {&port_attrs[0], &port_attrs[1], nullptr};
device_attribute* link_attr_list[] = {&link_attrs[0], &link_attrs[1], &link_attrs[2], nullptr};
device_attribute* dev_attr_list[] = {&dev_attrs[0], &dev_attrs[1], &dev_attrs[2], &dev_attrs[3],
                                     &dev_attrs[4], &dev_attrs[5], &dev_attrs[6], &dev_attrs[7], nullptr};

// ---- transport devices ----

void release_tdev(device* dev) {
  device* parent = dev->parent;
  kfree(dev);
  put_device(parent);
}
void ata_tport_release(device* dev) { release_tdev(dev); }
void ata_tlink_release(device* dev) { release_tdev(dev); }
void ata_tdev_release(device* dev) { release_tdev(dev); }

bool is_ata_port(const device* dev) { return dev->release == ata_tport_release; }
bool is_ata_link(const device* dev) { return dev->release == ata_tlink_release; }
bool is_ata_dev(const device* dev) { return dev->release == ata_tdev_release; }

struct ata_transport {
  scsi_transport_template t;
  transport_container port_attr_cont, link_attr_cont, dev_attr_cont;
};
ata_transport* ata_scsi_transport;

int ata_tport_match(attribute_container* cont, device* dev) {
  return ata_scsi_transport && is_ata_port(dev) && cont == &ata_scsi_transport->port_attr_cont.ac;
}
int ata_tlink_match(attribute_container* cont, device* dev) {
  return ata_scsi_transport && is_ata_link(dev) && cont == &ata_scsi_transport->link_attr_cont.ac;
}
int ata_tdev_match(attribute_container* cont, device* dev) {
  return ata_scsi_transport && is_ata_dev(dev) && cont == &ata_scsi_transport->dev_attr_cont.ac;
}

// A transport device named fmt under parent (a new reference on it),
// added with its companion class device; null on failure, nothing left.
device* tdev_add(device* parent, void (*release)(device*), const device_type* type, void* object, const char* fmt,
                 u32 a, u32 b) {
  auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
  if (!dev) return nullptr;
  device_initialize(dev);
  dev->parent = get_device(parent);
  dev->release = release;
  dev->type = type;
  dev_set_drvdata(dev, object);
  dev_set_name(dev, fmt, a, b);
  transport_setup_device(dev);
  if (device_add(dev)) {
    transport_destroy_device(dev);
    put_device(dev);
    return nullptr;
  }
  transport_add_device(dev);
  transport_configure_device(dev);
  return dev;
}

void tdev_delete(device** slot) {
  device* dev = *slot;
  if (!dev) return;
  *slot = nullptr;
  transport_remove_device(dev);
  device_del(dev);
  transport_destroy_device(dev);
  put_device(dev);
}

}  // namespace

void ata_tdev_delete(ata_device* dev) { tdev_delete(&dev->tdev); }

void ata_tlink_delete(ata_link* link) {
  for (s32 i = ATA_MAX_DEVICES - 1; i >= 0; --i) ata_tdev_delete(&link->device[i]);
  tdev_delete(&link->tdev);
}

int ata_tlink_add(ata_link* link) {
  ata_port* ap = link->ap;
  bool host_link = link == &ap->link;
  link->tdev = tdev_add(ap->tdev, ata_tlink_release, nullptr, link, host_link ? "link%u" : "link%u.%u", ap->print_id,
                        static_cast<u32>(link->pmp));
  if (!link->tdev) return -ENOMEM;
  // A fan-out link carries one device.
  for (u32 i = 0; i < (host_link ? ATA_MAX_DEVICES : 1u); ++i) {
    ata_device* dev = &link->device[i];
    dev->tdev = tdev_add(link->tdev, ata_tdev_release, nullptr, dev, host_link ? "dev%u.%u" : "dev%u.%u.0",
                         ap->print_id, host_link ? dev->devno : static_cast<u32>(link->pmp));
    if (!dev->tdev) {
      ata_tlink_delete(link);
      return -ENOMEM;
    }
  }
  return 0;
}

int ata_tport_add(device* parent, ata_port* ap) {
  ap->tdev = tdev_add(parent, ata_tport_release, &ata_port_type, ap, "ata%u", ap->print_id, 0);
  if (!ap->tdev) return -ENOMEM;
  int rc = ata_tlink_add(&ap->link);
  if (rc) tdev_delete(&ap->tdev);
  return rc;
}

void ata_tport_delete(ata_port* ap) {
  if (!ap->tdev) return;
  if (ap->pmp_link) {
    for (u32 i = SATA_PMP_MAX_PORTS; i--;) ata_tlink_delete(&ap->pmp_link[i]);
    kfree(ap->pmp_link);
    ap->pmp_link = nullptr;
  }
  ata_tlink_delete(&ap->link);
  tdev_delete(&ap->tdev);
}

int libata_transport_init() {
  int error = transport_class_register(&ata_link_class);
  if (error) return error;
  error = transport_class_register(&ata_port_class);
  if (error) {
    transport_class_unregister(&ata_link_class);
    return error;
  }
  error = transport_class_register(&ata_device_class);
  if (error) {
    transport_class_unregister(&ata_port_class);
    transport_class_unregister(&ata_link_class);
  }
  return error;
}

void libata_transport_exit() {
  transport_class_unregister(&ata_link_class);
  transport_class_unregister(&ata_port_class);
  transport_class_unregister(&ata_device_class);
}

const scsi_transport_template* ata_scsi_transport_template;

int ata_attach_transport() {
  auto* t = static_cast<ata_transport*>(kzalloc(sizeof(ata_transport), GFP_KERNEL));
  if (!t) return -ENOMEM;
  t->port_attr_cont.ac = {.class_ = &ata_port_class.class_, .attrs = port_attr_list, .match = ata_tport_match};
  t->link_attr_cont.ac = {.class_ = &ata_link_class.class_, .attrs = link_attr_list, .match = ata_tlink_match};
  t->dev_attr_cont.ac = {.class_ = &ata_device_class.class_, .attrs = dev_attr_list, .match = ata_tdev_match};
  attribute_container_register(&t->port_attr_cont.ac);
  attribute_container_register(&t->link_attr_cont.ac);
  attribute_container_register(&t->dev_attr_cont.ac);
  t->t = {.eh_strategy_handler = ata_scsi_error, .eh_timed_out = ata_scsi_timed_out, .user_scan = ata_scsi_user_scan};
  ata_scsi_transport = t;
  ata_scsi_transport_template = &t->t;
  return 0;
}

void ata_release_transport() {
  ata_transport* t = ata_scsi_transport;
  if (!t) return;
  attribute_container_unregister(&t->port_attr_cont.ac);
  attribute_container_unregister(&t->link_attr_cont.ac);
  attribute_container_unregister(&t->dev_attr_cont.ac);
  ata_scsi_transport = nullptr;
  ata_scsi_transport_template = nullptr;
  kfree(t);
}

}  // namespace zelvo
