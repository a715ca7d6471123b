// Physical slots: named places on a bus shown under /sys/bus/pci/slots with
// their address and the bus's speeds; every function whose device number
// matches points at its slot.
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kobject.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

#include "../base/base.h"
#include "pci_internal.h"

namespace zelvo {

kset* pci_slots_kset;

namespace {

struct pci_slot_attribute {
  attribute attr;
  ssize_t (*show)(pci_slot* slot, char* buf);
  ssize_t (*store)(pci_slot* slot, const char* buf, size_t count);
};

pci_slot* to_pci_slot(kobject* kobj) { return container_of(kobj, pci_slot, kobj); }

ssize_t pci_slot_attr_show(kobject* kobj, attribute* attr, char* buf) {
  auto* a = container_of(attr, pci_slot_attribute, attr);
  return a->show ? a->show(to_pci_slot(kobj), buf) : -EIO;
}

ssize_t pci_slot_attr_store(kobject* kobj, attribute* attr, const char* buf, size_t len) {
  auto* a = container_of(attr, pci_slot_attribute, attr);
  return a->store ? a->store(to_pci_slot(kobj), buf, len) : -EIO;
}

const sysfs_ops pci_slot_sysfs_ops = {pci_slot_attr_show, pci_slot_attr_store, nullptr};

ssize_t address_read_file(pci_slot* slot, char* buf) {
  if (slot->number == 0xff) return sprintf(buf, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
  return sprintf(buf, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number, slot->number);
}

// Texts of the bus speed codes; the codes without one show "Unknown".
const char* const pci_bus_speed_strings[] = {
    "33 MHz PCI",        "66 MHz PCI",        "66 MHz PCI-X",      "100 MHz PCI-X",    "133 MHz PCI-X",
    nullptr,             nullptr,             nullptr,             nullptr,            "66 MHz PCI-X 266",
    "100 MHz PCI-X 266", "133 MHz PCI-X 266", "Unknown AGP",       "1x AGP",           "2x AGP",
    "4x AGP",            "8x AGP",            "66 MHz PCI-X 533",  "100 MHz PCI-X 533", "133 MHz PCI-X 533",
    "2.5 GT/s PCIe",     "5.0 GT/s PCIe",     "8.0 GT/s PCIe",
};

ssize_t bus_speed_read(u8 speed, char* buf) {
  constexpr size_t count = sizeof(pci_bus_speed_strings) / sizeof(pci_bus_speed_strings[0]);
  const char* text = speed < count ? pci_bus_speed_strings[speed] : nullptr;
  return sprintf(buf, "%s\n", text ? text : "Unknown");
}

ssize_t max_speed_read_file(pci_slot* slot, char* buf) { return bus_speed_read(slot->bus->max_bus_speed, buf); }
ssize_t cur_speed_read_file(pci_slot* slot, char* buf) { return bus_speed_read(slot->bus->cur_bus_speed, buf); }

pci_slot_attribute pci_slot_attr_address = {{"address", 0444}, address_read_file, nullptr};
pci_slot_attribute pci_slot_attr_max_speed = {{"max_bus_speed", 0444}, max_speed_read_file, nullptr};
pci_slot_attribute pci_slot_attr_cur_speed = {{"cur_bus_speed", 0444}, cur_speed_read_file, nullptr};
attribute* pci_slot_default_attrs[] = {&pci_slot_attr_address.attr, &pci_slot_attr_max_speed.attr,
                                       &pci_slot_attr_cur_speed.attr, nullptr};

void link_devices(pci_slot* slot, int slot_nr) {
  pci_dev* dev;
  list_for_each_entry(dev, &slot->bus->devices, bus_node) {
    if (static_cast<int>(PCI_SLOT(dev->devfn)) == slot_nr) dev->slot = slot;
  }
}

void pci_slot_release(kobject* kobj) {
  pci_slot* slot = to_pci_slot(kobj);
  pci_dev* dev;
  list_for_each_entry(dev, &slot->bus->devices, bus_node) {
    if (PCI_SLOT(dev->devfn) == slot->number) dev->slot = nullptr;
  }
  list_del(&slot->list);
  kfree(slot);
}

ktype pci_slot_ktype = {pci_slot_release, &pci_slot_sysfs_ops, pci_slot_default_attrs, nullptr, nullptr};

// name, or name-1, name-2 ... when another slot carries it.
char* make_slot_name(const char* name) {
  char* new_name = kstrdup(name, GFP_KERNEL);
  for (int dup = 1; new_name; ++dup) {
    kobject* found = kset_find_obj(pci_slots_kset, new_name);
    if (!found) return new_name;
    kobject_put(found);
    kfree(new_name);
    new_name = kasprintf(GFP_KERNEL, "%s-%d", name, dup);
  }
  return nullptr;
}

int rename_slot(pci_slot* slot, const char* name) {
  if (strcmp(kobject_name(&slot->kobj), name) == 0) return 0;
  char* slot_name = make_slot_name(name);
  if (!slot_name) return -ENOMEM;
  int result = kobject_rename(&slot->kobj, slot_name);
  kfree(slot_name);
  return result;
}

pci_slot* get_slot(pci_bus* parent, int slot_nr) {
  pci_slot* slot;
  list_for_each_entry(slot, &parent->slots, list) {
    if (slot->number == slot_nr) {
      kobject_get(&slot->kobj);
      return slot;
    }
  }
  return nullptr;
}

}  // namespace

pci_slot* pci_create_slot(pci_bus* parent, int slot_nr, const char* name, hotplug_slot* hotplug) {
  down_write(&pci_bus_sem);
  pci_slot* slot = slot_nr == -1 ? nullptr : get_slot(parent, slot_nr);
  char* slot_name = nullptr;
  int err = 0;
  if (slot) {
    if (hotplug) {
      err = slot->hotplug ? -EBUSY : rename_slot(slot, name);
      if (err) {
        kobject_put(&slot->kobj);
        slot = static_cast<pci_slot*>(ERR_PTR(err));
      }
    }
    up_write(&pci_bus_sem);
    return slot;
  }
  slot = static_cast<pci_slot*>(kzalloc(sizeof(pci_slot), GFP_KERNEL));
  if (!slot) {
    err = -ENOMEM;
    goto out;
  }
  INIT_LIST_HEAD(&slot->list);
  slot->bus = parent;
  slot->number = static_cast<u8>(slot_nr);
  slot->kobj.kset = pci_slots_kset;
  slot_name = make_slot_name(name);
  if (!slot_name) {
    err = -ENOMEM;
    kfree(slot);
    goto out;
  }
  err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
  if (err) {
    kobject_put(&slot->kobj);  // the release frees it
    goto out;
  }
  list_add(&slot->list, &parent->slots);
  link_devices(slot, slot_nr);
out:
  kfree(slot_name);
  up_write(&pci_bus_sem);
  return err ? static_cast<pci_slot*>(ERR_PTR(err)) : slot;
}

// A new number for a slot; refused, with a warning, when another slot of
// the bus already carries it.
void pci_renumber_slot(pci_slot* slot, int slot_nr) {
  down_write(&pci_bus_sem);
  pci_slot* tmp;
  bool clash = false;
  list_for_each_entry(tmp, &slot->bus->slots, list) {
    if (tmp != slot && tmp->number == slot_nr) clash = true;
  }
  if (WARN_ON(clash)) {
    up_write(&pci_bus_sem);
    return;
  }
  pci_dev* dev;
  list_for_each_entry(dev, &slot->bus->devices, bus_node) {
    if (dev->slot == slot) dev->slot = nullptr;
  }
  slot->number = static_cast<u8>(slot_nr);
  link_devices(slot, slot_nr);
  up_write(&pci_bus_sem);
}

void pci_destroy_slot(pci_slot* slot) {
  down_write(&pci_bus_sem);
  kobject_put(&slot->kobj);
  up_write(&pci_bus_sem);
}

int pci_slot_init() {
  if (pci_slots_kset) return 0;
  pci_slots_kset = kset_create_and_add("slots", nullptr, &pci_bus_type.p->subsys.kobj);
  if (!pci_slots_kset) {
    printk(KERN_ERR "PCI: Slot initialization failure\n");
    return -ENOMEM;
  }
  return 0;
}
subsys_initcall(pci_slot_init);

}  // namespace zelvo
