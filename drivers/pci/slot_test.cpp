// Physical slots on the software host bridge: unique names, the files of a
// slot directory, the links of functions to their slot and the rules for a
// second create.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

#include "ktest_pci.h"

namespace zelvo {
namespace {

using ktest::fake_function;
using ktest::fake_host;

int refs(pci_slot* s) { return atomic_read(&s->kobj.kref.refcount); }

// What reading one file of the slot's directory gives.
const char* slot_file(pci_slot* slot, const char* name, char* buf) {
  buf[0] = 0;
  for (attribute** a = slot->kobj.ktype->default_attrs; *a; ++a) {
    if (strcmp((*a)->name, name)) continue;
    ssize_t n = slot->kobj.ktype->sysfs_ops->show(&slot->kobj, *a, buf);
    buf[n > 0 ? n : 0] = 0;
  }
  return buf;
}

KTEST(pci_slots, names_files_and_links) {
  fake_host host;
  host.add(0, 3, 0).ids(0x1111, 0x2222, 0x02000000, 0x80);
  host.add(0, 3, 1).ids(0x1111, 0x2222, 0x02000000, 0x80);
  fake_function& port = host.add(0, 1);
  port.bridge(0x104c, 0x8232, 0x06040000, 1);
  int last = 0;
  port.cap(0x40, PCI_CAP_ID_EXP, last);
  port.set(0x42, 2 | PCI_EXP_TYPE_DOWNSTREAM << 4, 2);
  port.set(0x40 + PCI_EXP_LNKCAP, 2, 4);  // 5.0 GT/s, running at 2.5
  port.set(0x40 + PCI_EXP_LNKSTA, 1, 2);
  fake_function& card = host.add_behind(port, 0);
  card.ids(0x1111, 0x3333, 0x02000000);
  fake_function& pcix = host.add(0, 2);
  pcix.bridge(0x104c, 0xac28, 0x06040000, 1);
  last = 0;
  pcix.cap(0x40, PCI_CAP_ID_PCIX, last);
  pcix.set(0x42, 0x2002, 2);  // a speed code without a text
  KASSERT(host.scan());
  pci_bus* pcie_bus = host.dev(1)->child_bus;
  pci_bus* pcix_bus = host.dev(2)->child_bus;

  // Three slots named alike on different buses.
  pci_slot* s1 = pci_create_slot(host.root, 3, "zt1", nullptr);
  pci_slot* s2 = pci_create_slot(pcie_bus, 0, "zt1", nullptr);
  pci_slot* s3 = pci_create_slot(pcix_bus, -1, "zt1", nullptr);
  KASSERT(!IS_ERR(s1) && !IS_ERR(s2) && !IS_ERR(s3));
  KEXPECT_STREQ(kobject_name(&s1->kobj), "zt1");
  KEXPECT_STREQ(kobject_name(&s2->kobj), "zt1-1");
  KEXPECT_STREQ(kobject_name(&s3->kobj), "zt1-2");
  KEXPECT_EQ(s1->kobj.parent, &pci_slots_kset->kobj);

  int domain = host.ctrl.index;
  char expect[3][32];
  snprintf(expect[0], sizeof(expect[0]), "%04x:00:03\n", domain);
  snprintf(expect[1], sizeof(expect[1]), "%04x:01:00\n", domain);
  snprintf(expect[2], sizeof(expect[2]), "%04x:02\n", domain);  // a placeholder: no slot part
  struct {
    pci_slot* slot;
    const char* file;
    const char* text;
  } files[] = {
      {s1, "address", expect[0]},         {s1, "max_bus_speed", "Unknown\n"},
      {s1, "cur_bus_speed", "Unknown\n"}, {s2, "address", expect[1]},
      {s2, "max_bus_speed", "5.0 GT/s PCIe\n"}, {s2, "cur_bus_speed", "2.5 GT/s PCIe\n"},
      {s3, "address", expect[2]},         {s3, "max_bus_speed", "Unknown\n"},
  };
  char buf[64];
  for (auto& f : files) {
    if (!KEXPECT_STREQ(slot_file(f.slot, f.file, buf), f.text)) printk("file %s\n", f.file);
  }

  // Both functions of slot 3 and the card behind the port know their slot.
  KEXPECT(host.dev(3, 0)->slot == s1);
  KEXPECT(host.dev(3, 1)->slot == s1);
  KEXPECT(host.dev_of(card)->slot == s2);
  KEXPECT(host.dev(1)->slot == nullptr);

  // The tenth duplicate takes a two-digit suffix.
  pci_slot* more[8];
  for (auto& m : more) m = pci_create_slot(host.root, -1, "zt1", nullptr);
  KEXPECT(!IS_ERR(more[7]) && strcmp(kobject_name(&more[7]->kobj), "zt1-10") == 0);
  for (auto* m : more) {
    if (!IS_ERR(m)) pci_destroy_slot(m);
  }

  // A second create returns the same slot; with a hotplug controller it is
  // renamed, and a second controller is refused.
  int before = refs(s1);
  KEXPECT(pci_create_slot(host.root, 3, "other", nullptr) == s1);
  KEXPECT_EQ(refs(s1), before + 1);
  KEXPECT_STREQ(kobject_name(&s1->kobj), "zt1");
  auto* hp = reinterpret_cast<hotplug_slot*>(&before);
  KEXPECT(pci_create_slot(host.root, 3, "zt-hp", hp) == s1);
  KEXPECT_STREQ(kobject_name(&s1->kobj), "zt-hp");
  s1->hotplug = hp;
  int held = refs(s1);
  KEXPECT_EQ(PTR_ERR(pci_create_slot(host.root, 3, "zt-hp2", hp)), -EBUSY);
  KEXPECT_EQ(refs(s1), held);
  pci_destroy_slot(s1);
  pci_destroy_slot(s1);

  // The last put unlinks the functions.
  pci_destroy_slot(s1);
  KEXPECT(host.dev(3, 0)->slot == nullptr);
  KEXPECT(list_empty(&host.root->slots));
  pci_destroy_slot(s2);
  pci_destroy_slot(s3);
  KEXPECT(host.dev_of(card)->slot == nullptr);
}

}  // namespace
}  // namespace zelvo
