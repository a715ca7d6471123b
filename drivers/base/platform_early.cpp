// Early platform drivers: probing platform devices from boot-option
// handlers, before the device model exists. The devices wait on a list of
// their own, linked through their managed-resource list heads, which are
// unused until the device model initialises them.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/platform_device.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

list_head early_platform_driver_list = {&early_platform_driver_list, &early_platform_driver_list};
list_head early_platform_device_list = {&early_platform_device_list, &early_platform_device_list};

platform_device* early_device(list_head* e) { return container_of(e, platform_device, dev.devres_head); }

// Reads the id after the driver's name in the option text; returns where
// the driver's own parameters start.
const char* parse_requested_id(early_platform_driver* epdrv, const char* buf, size_t n) {
  const char* rest = buf + n;
  if (*rest == '\0' || *rest == ',') {
    epdrv->requested_id = -1;
  } else {
    char* end = nullptr;
    unsigned long id = *rest == '.' ? simple_strtoul(rest + 1, &end, 10) : 0;
    if (*rest != '.' || end == rest + 1) {
      epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
      rest = buf;
    } else {
      epdrv->requested_id = static_cast<int>(id);
      const char* comma = strchr(rest, ',');
      rest = comma ? comma : rest + strlen(rest);
    }
  }
  if (*rest == ',') rest++;
  return rest;
}

// The first early device that the driver matches with that id.
platform_device* early_match(early_platform_driver* epdrv, int id) {
  list_head* e;
  for (e = early_platform_device_list.next; e != &early_platform_device_list; e = e->next) {
    platform_device* pd = early_device(e);
    if (platform_bus_type.match(&pd->dev, &epdrv->pdrv->driver) && pd->id == id) return pd;
  }
  return nullptr;
}

// Whether a device that the driver matches has that id or a higher one.
bool early_left(early_platform_driver* epdrv, int id) {
  for (list_head* e = early_platform_device_list.next; e != &early_platform_device_list; e = e->next) {
    platform_device* pd = early_device(e);
    if (platform_bus_type.match(&pd->dev, &epdrv->pdrv->driver) && pd->id >= id) return true;
  }
  return false;
}

int name_early_device(platform_device* pd) {
  if (pd->dev.init_name || !slab_is_available()) return 0;
  char* name = pd->id == -1 ? kasprintf(GFP_KERNEL, "%s", pd->name)
                            : kasprintf(GFP_KERNEL, "%s.%d", pd->name, pd->id);
  if (!name) return -ENOMEM;
  pd->dev.init_name = name;
  return 0;
}

// One pass over the drivers of the class with the given id; the count
// probed, or an error. *left tells whether devices with that id or higher
// remain for some driver.
int probe_pass(const char* class_str, int id, int nr_left, bool* left) {
  int n = 0;
  *left = id == EARLY_PLATFORM_ID_UNSET;
  early_platform_driver* epdrv;
  list_for_each_entry(epdrv, &early_platform_driver_list, list) {
    if (strcmp(class_str, epdrv->class_str) != 0) continue;
    int match_id = id;
    if (id == EARLY_PLATFORM_ID_UNSET) {
      // The first pass serves the ids named in the options.
      if (epdrv->requested_id == EARLY_PLATFORM_ID_ERROR)
        printk(KERN_WARNING "%s: unable to parse %s parameter\n", class_str, epdrv->pdrv->driver.name);
      match_id = epdrv->requested_id;
    } else {
      if (early_left(epdrv, id)) *left = true;
      if (epdrv->requested_id == id) continue;  // probed in the first pass
    }
    if (match_id < -1) continue;
    platform_device* pd = early_match(epdrv, match_id);
    if (!pd) continue;
    if (int err = name_early_device(pd)) return err;
    if (epdrv->pdrv->probe(pd))
      printk(KERN_WARNING "%s: unable to probe %s early.\n", class_str, pd->name);
    else
      n++;
    if (n >= nr_left) break;
  }
  return n;
}

}  // namespace

void early_platform_add_devices(platform_device** devs, int num) {
  for (int i = 0; i < num; i++) {
    device* dev = &devs[i]->dev;
    if (dev->devres_head.next) continue;  // on the list already
    if (!(dev->power.words[1] & DEV_PM_INITIALISED)) {
      dev->power.words[2] = 0;
      dev->power.words[5] = 0;
      dev->power.words[1] |= DEV_PM_INITIALISED;
    }
    list_add_tail(&dev->devres_head, &early_platform_device_list);
  }
}

int early_platform_driver_register(early_platform_driver* epdrv, char* buf) {
  if (!epdrv->list.next) {
    INIT_LIST_HEAD(&epdrv->list);
    list_add_tail(&epdrv->list, &early_platform_driver_list);
  }
  const char* name = epdrv->pdrv->driver.name;
  size_t n = strlen(name);
  if (!buf || strncmp(buf, name, n) != 0) return 0;
  list_move(&epdrv->list, &early_platform_driver_list);
  const char* rest = parse_requested_id(epdrv, buf, n);
  if (epdrv->bufsize > 0) {
    strlcpy(epdrv->buffer, rest, static_cast<size_t>(epdrv->bufsize));
  }
  return 0;
}

void early_platform_driver_register_all(char* class_str) { parse_early_options(class_str); }

int early_platform_driver_probe(const char* class_str, int nr_probe, int user_only) {
  int n = 0;
  for (int id = EARLY_PLATFORM_ID_UNSET; n < nr_probe; id++) {
    bool left = false;
    int k = probe_pass(class_str, id, nr_probe - n, &left);
    if (k < 0) return k;
    n += k;
    if (user_only) break;
    if (!left) break;
  }
  return n;
}

void early_platform_cleanup() {
  while (!list_empty(&early_platform_device_list)) {
    list_head* e = early_platform_device_list.next;
    list_del(e);
    e->next = e->prev = nullptr;
  }
}

}  // namespace zelvo
