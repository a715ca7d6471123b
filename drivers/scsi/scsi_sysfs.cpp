// Logical units in the device model: the bus "scsi" on which every unit
// appears as "H:C:T:L" with its attribute files, state changes and rescans
// requested from user space, and removal handed to a deferred callback.
#include <zelvo/blkdev.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/scsi_host.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/utility.h>

#include "scsi_priv.h"

namespace zelvo {

namespace {

// Reads format into one page; every value here is short.
template <typename... Args> long show(char* buf, const char* fmt, Args... args) {
  return snprintf(buf, 20, fmt, args...);
}

long show_device_blocked(device* dev, device_attribute*, char* buf) {
  return show(buf, "%d\n", static_cast<int>(to_scsi_device(dev)->device_blocked));
}
long show_type(device* dev, device_attribute*, char* buf) { return show(buf, "%d\n", to_scsi_device(dev)->type); }
long show_scsi_level(device* dev, device_attribute*, char* buf) { return show(buf, "%d\n", to_scsi_device(dev)->scsi_level); }
long show_vendor(device* dev, device_attribute*, char* buf) { return snprintf(buf, 20, "%.8s\n", to_scsi_device(dev)->vendor); }
long show_model(device* dev, device_attribute*, char* buf) { return snprintf(buf, 20, "%.16s\n", to_scsi_device(dev)->model); }
long show_rev(device* dev, device_attribute*, char* buf) { return snprintf(buf, 20, "%.4s\n", to_scsi_device(dev)->rev); }

long store_rescan(device* dev, device_attribute*, const char*, size_t count) {
  scsi_rescan_device(dev);
  return static_cast<long>(count);
}

void remove_deferred(device* dev) {
  scsi_device* sdev = to_scsi_device(dev);
  scsi_remove_device(sdev);
  scsi_device_put(sdev);
}

// The writer may be the unit's own last user; the removal runs later,
// holding a reference until it is done.
long store_delete(device* dev, device_attribute*, const char*, size_t count) {
  scsi_device* sdev = to_scsi_device(dev);
  if (scsi_device_get(sdev)) return -ENXIO;
  int err = device_schedule_callback_owner(dev, remove_deferred, nullptr);
  if (err) {
    scsi_device_put(sdev);
    return err;
  }
  return static_cast<long>(count);
}

// A state's name and a newline, or -EINVAL for a value with no name.
template <typename State> long show_state_name(const char* (*name_of)(State), State state, char* buf) {
  const char* name = name_of(state);
  return name ? snprintf(buf, 20, "%s\n", name) : -EINVAL;
}

// The exact name of a state followed by a newline asks for that state;
// set answers whether the state machine allows the move.
template <typename State, typename Set>
long store_state_name(const char* (*name_of)(State), u32 first, u32 last, const char* buf, size_t count, Set set) {
  for (u32 s = first; s <= last; ++s) {
    const char* name = name_of(static_cast<State>(s));
    size_t len = strlen(name);
    if (count != len + 1 || strncmp(buf, name, len) || buf[len] != '\n') continue;
    return set(static_cast<State>(s)) ? -EINVAL : static_cast<long>(count);
  }
  return -EINVAL;
}

long show_state(device* dev, device_attribute*, char* buf) {
  return show_state_name(scsi_device_state_name, to_scsi_device(dev)->sdev_state, buf);
}
long store_state(device* dev, device_attribute*, const char* buf, size_t count) {
  return store_state_name(scsi_device_state_name, SDEV_CREATED, SDEV_CREATED_BLOCK, buf, count,
                          [dev](scsi_device_state state) { return scsi_device_set_state(to_scsi_device(dev), state); });
}

long show_timeout(device* dev, device_attribute*, char* buf) {
  return show(buf, "%d\n", static_cast<int>(to_scsi_device(dev)->request_queue->rq_timeout / HZ));
}
long store_timeout(device* dev, device_attribute*, const char* buf, size_t count) {
  int seconds = 0;
  if (sscanf(buf, "%d\n", &seconds) != 1) return -EINVAL;
  blk_queue_rq_timeout(to_scsi_device(dev)->request_queue, static_cast<u32>(seconds) * HZ);
  return static_cast<long>(count);
}

long show_iocounterbits(device*, device_attribute*, char* buf) { return show(buf, "%d\n", 32); }
long show_counter(const atomic_t& counter, char* buf) {
  return show(buf, "0x%llx\n", static_cast<unsigned long long>(static_cast<s64>(atomic_read(&counter))));
}
long show_iorequest_cnt(device* dev, device_attribute*, char* buf) { return show_counter(to_scsi_device(dev)->iorequest_cnt, buf); }
long show_iodone_cnt(device* dev, device_attribute*, char* buf) { return show_counter(to_scsi_device(dev)->iodone_cnt, buf); }
long show_ioerr_cnt(device* dev, device_attribute*, char* buf) { return show_counter(to_scsi_device(dev)->ioerr_cnt, buf); }
long show_modalias(device* dev, device_attribute*, char* buf) { return show(buf, "scsi:t-0x%02x\n", to_scsi_device(dev)->type); }

long show_queue_depth(device* dev, device_attribute*, char* buf) { return show(buf, "%d\n", to_scsi_device(dev)->queue_depth); }
long store_queue_depth(device* dev, device_attribute*, const char* buf, size_t count) {
  scsi_device* sdev = to_scsi_device(dev);
  const scsi_host_template* sht = sdev->host->hostt;
  char* end;
  long depth = static_cast<long>(simple_strtoul(buf, &end, 0));
  if (depth < 1 || end == buf) return -EINVAL;
  int ret = sht->change_queue_depth(sdev, static_cast<int>(depth), 0);
  if (ret < 0) return ret;
  sdev->max_queue_depth = sdev->queue_depth;
  return static_cast<long>(count);
}

long show_ramp_up(device* dev, device_attribute*, char* buf) {
  return show(buf, "%u\n", jiffies_to_msecs(to_scsi_device(dev)->queue_ramp_up_period));
}
long store_ramp_up(device* dev, device_attribute*, const char* buf, size_t count) {
  unsigned period;
  if (kstrtouint(buf, 10, &period)) return -EINVAL;
  to_scsi_device(dev)->queue_ramp_up_period = msecs_to_jiffies(period);
  return static_cast<long>(count);
}

long show_evt_media_change(device* dev, device_attribute*, char* buf) {
  return show(buf, "%d\n", static_cast<int>(to_scsi_device(dev)->evt_media_change));
}
long store_evt_media_change(device* dev, device_attribute*, const char* buf, size_t count) {
  char* end;
  unsigned long v = simple_strtoul(buf, &end, 0);
  if (end == buf || (*end && !(*end == '\n' && !end[1])) || v > 1) return -EINVAL;
  to_scsi_device(dev)->evt_media_change = v != 0;
  return static_cast<long>(count);
}

// No unit here takes tagged commands.
long show_queue_type(device*, device_attribute*, char* buf) { return show(buf, "%s\n", "none"); }

device_attribute sdev_attrs[] = {
    {{"device_blocked", 0444}, show_device_blocked, nullptr},
    {{"type", 0444}, show_type, nullptr},
    {{"scsi_level", 0444}, show_scsi_level, nullptr},
    {{"vendor", 0444}, show_vendor, nullptr},
    {{"model", 0444}, show_model, nullptr},
    {{"rev", 0444}, show_rev, nullptr},
    {{"rescan", 0200}, nullptr, store_rescan},
    {{"delete", 0200}, nullptr, store_delete},
    {{"state", 0644}, show_state, store_state},
    {{"timeout", 0644}, show_timeout, store_timeout},
    {{"iocounterbits", 0444}, show_iocounterbits, nullptr},
    {{"iorequest_cnt", 0444}, show_iorequest_cnt, nullptr},
    {{"iodone_cnt", 0444}, show_iodone_cnt, nullptr},
    {{"ioerr_cnt", 0444}, show_ioerr_cnt, nullptr},
    {{"modalias", 0444}, show_modalias, nullptr},
    {{"evt_media_change", 0444}, show_evt_media_change, store_evt_media_change},
    {{nullptr, 0}, nullptr, nullptr},
};

// The unit's files, as a group of its device type: the bus also carries
// target devices, which have none of them. Filled at registration.
attribute* sdev_attr_list[array_size(sdev_attrs)];
attribute_group sdev_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = sdev_attr_list};
const attribute_group* sdev_attr_groups[] = {&sdev_attr_group, nullptr};

const device_attribute queue_depth_rw = {{"queue_depth", 0644}, show_queue_depth, store_queue_depth};
const device_attribute queue_ramp_up_rw = {{"queue_ramp_up_period", 0644}, show_ramp_up, store_ramp_up};
const device_attribute queue_depth_ro = {{"queue_depth", 0444}, show_queue_depth, nullptr};
const device_attribute queue_type_ro = {{"queue_type", 0444}, show_queue_type, nullptr};

int scsi_bus_uevent(device* dev, uevent_env* env) {
  if (dev->type == &scsi_dev_type) add_uevent_var(env, "MODALIAS=scsi:t-0x%02x", to_scsi_device(dev)->type);
  return 0;
}

// The last reference of the unit's device frees the record, which the
// unit's own last reference has already taken out of every list.
void scsi_device_dev_release(device* dev) {
  scsi_device* sdev = to_scsi_device(dev);
  scsi_host* shost = sdev->host;
  kfree(sdev->inquiry);
  kfree(sdev);
  scsi_host_put(shost);
}


// ---- hosts ----

scsi_host* shost_of(device* dev) { return container_of(dev, scsi_host, shost_gendev); }

long show_unique_id(device* dev, device_attribute*, char* buf) { return show(buf, "%u\n", shost_of(dev)->unique_id); }
long show_sg_prot_tablesize(device* dev, device_attribute*, char* buf) {
  return show(buf, "%hu\n", shost_of(dev)->sg_prot_tablesize);
}
long show_unchecked_isa_dma(device* dev, device_attribute*, char* buf) {
  return show(buf, "%d\n", shost_of(dev)->unchecked_isa_dma ? 1 : 0);
}
long show_prot_capabilities(device* dev, device_attribute*, char* buf) {
  return show(buf, "%u\n", shost_of(dev)->prot_capabilities);
}
long show_prot_guard_type(device* dev, device_attribute*, char* buf) {
  return show(buf, "%hd\n", shost_of(dev)->prot_guard_type);
}

// "Initiator", "Target" or both, comma separated.
long show_mode(u8 mode, char* buf) {
  int len = 0;
  if (mode & MODE_INITIATOR) len = snprintf(buf, 20, "%s", "Initiator");
  if (mode & MODE_TARGET) len += snprintf(buf + len, 20 - len, "%s%s", len ? ", " : "", "Target");
  return len + snprintf(buf + len, 20 - len, "\n");
}
long show_supported_mode(device* dev, device_attribute*, char* buf) {
  u8 mode = shost_of(dev)->hostt->supported_mode;
  return show_mode(mode ? mode : MODE_INITIATOR, buf);
}
long show_active_mode(device* dev, device_attribute*, char* buf) {
  u8 mode = shost_of(dev)->active_mode;
  return mode ? show_mode(mode, buf) : show(buf, "%s\n", "unknown");
}

long store_host_reset(device* dev, device_attribute*, const char* buf, size_t count) {
  scsi_host* shost = shost_of(dev);
  size_t len = count && buf[count - 1] == '\n' ? count - 1 : count;
  int type;
  if (len == 7 && !strncmp(buf, "adapter", 7)) type = SCSI_ADAPTER_RESET;
  else if (len == 8 && !strncmp(buf, "firmware", 8)) type = SCSI_FIRMWARE_RESET;
  else return -EINVAL;
  if (!shost->hostt->host_reset) return -EINVAL;
  int err = shost->hostt->host_reset(shost, type);
  return err ? err : static_cast<long>(count);
}

long show_host_busy(device* dev, device_attribute*, char* buf) { return show(buf, "%hu\n", static_cast<u16>(shost_of(dev)->host_busy)); }
long show_cmd_per_lun(device* dev, device_attribute*, char* buf) { return show(buf, "%hd\n", static_cast<s16>(shost_of(dev)->cmd_per_lun)); }
long show_can_queue(device* dev, device_attribute*, char* buf) { return show(buf, "%hd\n", static_cast<s16>(shost_of(dev)->can_queue)); }
long show_sg_tablesize(device* dev, device_attribute*, char* buf) { return show(buf, "%hu\n", static_cast<u16>(shost_of(dev)->sg_tablesize)); }
long show_proc_name(device* dev, device_attribute*, char* buf) {
  const char* name = shost_of(dev)->hostt->proc_name;
  return snprintf(buf, 20, "%s\n", name ? name : "");
}

long show_host_state(device* dev, device_attribute*, char* buf) {
  return show_state_name(scsi_host_state_name, shost_of(dev)->shost_state, buf);
}
long store_host_state(device* dev, device_attribute*, const char* buf, size_t count) {
  return store_state_name(scsi_host_state_name, SHOST_CREATED, SHOST_DEL_RECOVERY, buf, count,
                          [dev](scsi_host_state state) { return scsi_host_set_state(shost_of(dev), state); });
}

// One field of a scan request: "-" (every value) or a number with nothing after it.
bool scan_field(const char* word, u32* value) {
  if (!strcmp(word, "-")) {
    *value = SCAN_WILD_CARD;
    return true;
  }
  char* end;
  *value = static_cast<u32>(simple_strtoul(word, &end, 0));
  return end != word && *end == '\0';
}

// "channel id lun", each a number or "-"; exactly three fields. A LUN
// left open scans whole targets, asking each for its LUN list first.
long store_scan(device* dev, device_attribute*, const char* buf, size_t count) {
  char fields[3][11];
  char extra;
  if (sscanf(buf, "%10s %10s %10s %c", fields[0], fields[1], fields[2], &extra) != 3) return -EINVAL;
  u32 values[3];
  for (int i = 0; i < 3; ++i) {
    if (!scan_field(fields[i], &values[i])) return -EINVAL;
  }
  scsi_host* shost = shost_of(dev);
  int err = shost->transportt && shost->transportt->user_scan
                ? shost->transportt->user_scan(shost, values[0], values[1], values[2])
                : scsi_scan_host_selected(shost, values[0], values[1], values[2]);
  return err ? err : static_cast<long>(count);
}

device_attribute shost_attrs[] = {
    {{"unique_id", 0444}, show_unique_id, nullptr},
    {{"host_busy", 0444}, show_host_busy, nullptr},
    {{"cmd_per_lun", 0444}, show_cmd_per_lun, nullptr},
    {{"can_queue", 0444}, show_can_queue, nullptr},
    {{"sg_tablesize", 0444}, show_sg_tablesize, nullptr},
    {{"sg_prot_tablesize", 0444}, show_sg_prot_tablesize, nullptr},
    {{"unchecked_isa_dma", 0444}, show_unchecked_isa_dma, nullptr},
    {{"proc_name", 0444}, show_proc_name, nullptr},
    {{"scan", 0200}, nullptr, store_scan},
    {{"state", 0644}, show_host_state, store_host_state},
    {{"supported_mode", 0644}, show_supported_mode, nullptr},
    {{"active_mode", 0644}, show_active_mode, nullptr},
    {{"prot_capabilities", 0444}, show_prot_capabilities, nullptr},
    {{"prot_guard_type", 0444}, show_prot_guard_type, nullptr},
    {{"host_reset", 0200}, nullptr, store_host_reset},
    {{nullptr, 0}, nullptr, nullptr},
};

// The host record is freed by its owner, not with its class device.
void scsi_host_cls_release(device*) {}

}  // namespace

device_class shost_class = {.name = "scsi_host", .dev_attrs = shost_attrs, .dev_release = scsi_host_cls_release};

const device_type scsi_dev_type = {
    .name = "scsi_device", .groups = sdev_attr_groups, .release = scsi_device_dev_release};

int scsi_bus_match(device* dev, device_driver*) {
  if (dev->type != &scsi_dev_type) return 0;
  scsi_device* sdev = to_scsi_device(dev);
  return !sdev->no_uld_attach && sdev->inq_periph_qual == 0;
}

// The upper driver bound to a unit sees the system go down.
void scsi_bus_shutdown(device* dev) {
  if (dev->type != &scsi_dev_type) return;
  scsi_device* sdev = to_scsi_device(dev);
  if (sdev->driver && sdev->driver->shutdown) sdev->driver->shutdown(sdev);
}

bus_type scsi_bus_type = {.name = "scsi",
                          .match = scsi_bus_match,
                          .uevent = scsi_bus_uevent,
                          .shutdown = scsi_bus_shutdown};

bool scsi_is_sdev_device(const device* dev) { return dev->type == &scsi_dev_type; }

namespace {

void scsi_target_dev_release(device* dev) {
  auto* starget = container_of(dev, scsi_target, dev);
  scsi_host* shost = starget->host;
  kfree(starget);
  scsi_host_put(shost);
}

}  // namespace

const device_type scsi_target_type = {.name = "scsi_target", .release = scsi_target_dev_release};

bool scsi_is_target_device(const device* dev) { return dev->type == &scsi_target_type; }

void scsi_sysfs_target_initialize(scsi_target* starget) {
  device* dev = &starget->dev;
  device_initialize(dev);
  get_device(&starget->host->shost_gendev);  // dropped by the release
  dev->parent = &starget->host->shost_gendev;
  dev->bus = &scsi_bus_type;
  dev->type = &scsi_target_type;
  dev_set_name(dev, "%s", starget->name);
}

int scsi_target_add(scsi_target* starget) {
  scsi_host* shost = starget->host;
  u32 flags = spin_lock_irqsave(shost->host_lock);
  bool shown = starget->state != STARGET_CREATED;
  spin_unlock_irqrestore(shost->host_lock, flags);
  if (shown) return 0;
  int err = device_add(&starget->dev);
  if (err) {
    printk(KERN_ERR "%s: target device_add failed, error %d\n", starget->name, err);
    return err;
  }
  flags = spin_lock_irqsave(shost->host_lock);
  starget->state = STARGET_RUNNING;
  spin_unlock_irqrestore(shost->host_lock, flags);
  return 0;
}

int scsi_sysfs_register() {
  for (size_t i = 0; sdev_attrs[i].attr.name; ++i) sdev_attr_list[i] = &sdev_attrs[i].attr;
  return bus_register(&scsi_bus_type);
}

void scsi_sysfs_unregister() { bus_unregister(&scsi_bus_type); }

int scsi_sysfs_add_host(scsi_host* shost, device* parent) {
  device* dev = &shost->shost_gendev;
  dev->class_ = &shost_class;
  dev->parent = parent;
  int err = device_add(dev);
  if (err) return err;
  // The driver's own host files; the first that cannot be made fails the host.
  for (const device_attribute* const* a = shost->hostt->shost_attrs; !err && a && *a; ++a)
    err = device_create_file(dev, *a);
  if (err) scsi_sysfs_remove_host(shost);
  return err;
}

void scsi_sysfs_remove_host(scsi_host* shost) {
  if (!shost->shost_gendev.kobj.sd) return;
  // The record itself stays until its last reference is dropped.
  device_del(&shost->shost_gendev);
}

void scsi_sysfs_device_initialize(scsi_device* sdev) {
  device* dev = &sdev->sdev_gendev;
  device_initialize(dev);
  get_device(&sdev->host->shost_gendev);  // dropped by the release
  dev->parent = &sdev->sdev_target->dev;
  dev->bus = &scsi_bus_type;
  dev->type = &scsi_dev_type;
  dev_set_name(dev, "%s", sdev->name);
}

// The unit's device on the bus with its files; the unit runs from here on.
int scsi_sysfs_add_sdev_files(scsi_device* sdev) {
  device* dev = &sdev->sdev_gendev;
  int err = device_add(dev);
  if (err) {
    printk(KERN_INFO "%s: failed to add device: %d\n", sdev->name, err);
    return err;
  }
  sdev->is_visible = 1;
  if (sdev->host->hostt->change_queue_depth) {
    err = device_create_file(dev, &queue_depth_rw);
    if (!err) err = device_create_file(dev, &queue_ramp_up_rw);
  } else {
    err = device_create_file(dev, &queue_depth_ro);
  }
  if (!err) err = device_create_file(dev, &queue_type_ro);
  for (const device_attribute* const* a = sdev->host->hostt->sdev_attrs; !err && a && *a; ++a)
    err = device_create_file(dev, *a);
  return err;
}

void scsi_sysfs_del_sdev(scsi_device* sdev) {
  if (!sdev->is_visible) return;
  sdev->is_visible = 0;
  device_del(&sdev->sdev_gendev);
}

namespace {

// A unit of the target that is not already on its way out, referenced;
// null when none is left.
scsi_device* next_unit_to_remove(scsi_target* starget) {
  scsi_device* sdev;
  shost_for_each_device(sdev, starget->host) {
    if (sdev->channel != starget->channel || sdev->id != starget->id) continue;
    if (sdev->sdev_state == SDEV_CANCEL || sdev->sdev_state == SDEV_DEL) continue;
    return sdev;  // the iterator's reference goes to the caller
  }
  return nullptr;
}

void remove_target_units(scsi_target* starget) {
  while (scsi_device* sdev = next_unit_to_remove(starget)) {
    scsi_remove_device(sdev);
    scsi_device_put(sdev);
  }
}

}  // namespace

// dev is a target's device, or the host's device all of whose targets go.
// Each target is held while its units are removed, so the walk can go on
// from it, and reaped once the next one is held.
void scsi_remove_target(device* dev) {
  if (!dev) return;
  scsi_host* shost;
  if (scsi_is_host_device(dev)) shost = shost_of(dev);
  else if (scsi_is_target_device(dev)) shost = container_of(dev, scsi_target, dev)->host;
  else return;
  scsi_target* last = nullptr;
  u32 flags = spin_lock_irqsave(shost->host_lock);
  scsi_target* starget;
  list_for_each_entry(starget, &shost->targets, siblings) {
    if (starget->state == STARGET_DEL || (&starget->dev != dev && starget->dev.parent != dev)) continue;
    starget->reap_ref++;
    spin_unlock_irqrestore(shost->host_lock, flags);
    if (last) scsi_target_reap(last);
    last = starget;
    remove_target_units(starget);
    flags = spin_lock_irqsave(shost->host_lock);
  }
  spin_unlock_irqrestore(shost->host_lock, flags);
  if (last) scsi_target_reap(last);
}

}  // namespace zelvo
