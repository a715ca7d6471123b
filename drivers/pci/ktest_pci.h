// Test support of the PCI core: a software host bridge whose functions are
// configuration spaces in memory, built register by register, so that tests
// can set up what a type-0 bus on the board cannot show (bridges of every
// kind, PCI Express ports, lying capability lists, odd BARs).
#pragma once

#include <asm/pci.h>
#include <zelvo/kernel.h>
#include <zelvo/pci.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../base/ktest_base.h"
#include "../../kernel/ktest_tasks.h"
#include <zelvo/jiffies.h>
#include <zelvo/timer.h>
#include "pci_internal.h"

namespace zelvo::ktest {

// One function: its bytes, which bits writes reach, BAR sizes (a BAR reads
// back its size mask after an all-ones write) and answers to script.
struct fake_function {
  u8 bus;
  u32 devfn;
  int behind;  // 1 + index of the bridge whose secondary bus it sits on; 0: the root bus
  u8 cfg[256];
  u8 wmask[256];
  u32 bar_size[7];  // 6: the ROM
  bool bar64[6];
  int retries;      // configuration-retry answers still to give
  int reads, writes;
  int ticks_per_read;  // time that passes with each read (a slow function)

  u32 dword(int at) const { return cfg[at] | cfg[at + 1] << 8 | cfg[at + 2] << 16 | static_cast<u32>(cfg[at + 3]) << 24; }
  void set(int at, u64 value, int size, u64 mask = 0) {
    for (int i = 0; i < size; ++i) {
      cfg[at + i] = static_cast<u8>(value >> (8 * i));
      wmask[at + i] = static_cast<u8>(mask >> (8 * i));
    }
  }
  void ids(u16 vendor, u16 device, u32 class_rev, u8 header = 0) {
    set(0, vendor | device << 16, 4);
    set(8, class_rev, 4);
    set(0x0e, header, 1);
    set(0x04, 0, 2, 0x0547);
    set(0x0c, 0, 2, 0xffff);
    set(0x3c, 0, 1, 0xff);
  }
  // A BAR of kind bits (bit 0 I/O, bits 1-2 type, bit 3 prefetchable).
  void bar(int n, u32 size, u32 kind, bool is64 = false) {
    bar_size[n] = size;
    bar64[n] = is64;
    set(0x10 + 4 * n, kind, 4, ~(size - 1) & ((kind & 1) ? ~3u : ~0xfu));
    if (is64) set(0x14 + 4 * n, 0, 4, 0xffffffff);
  }
  void rom(u32 size) {
    bar_size[6] = size;
    set(0x30, 0, 4, (~(size - 1) & 0xfffff800u) | 1);
  }
  // A type 1 (PCI-to-PCI) or type 2 (CardBus) header whose bus numbers
  // start as buses (primary, secondary, subordinate, latency) and whose
  // window registers are writable: io and pref say whether the I/O and
  // prefetchable windows exist (they then keep what is written).
  void bridge(u16 vendor, u16 device, u32 class_rev, u8 header, u32 buses = 0, bool io = true, bool pref = true) {
    ids(vendor, device, class_rev, header);
    set(0x18, buses, 4, 0xffffffff);
    set(0x3e, 0, 2, 0xffff);
    if (header == 2) {
      for (int at = 0x1c; at < 0x3c; at += 4) set(at, 0, 4, 0xffffffff);
      set(0x3e, 0, 2, 0x07ff);
      return;
    }
    set(0x1c, 0, 2, io ? 0xf0f0 : 0);
    set(0x20, 0, 4, 0xfff0fff0);
    set(0x24, 0, 4, pref ? 0xfff0fff0 : 0);
    set(0x28, 0, 8, pref ? 0xffffffffffffffffull : 0);
    set(0x30, 0, 4, io ? 0xffffffff : 0);
  }
  // Appends a capability of id at at, linked behind the last one (or first).
  void cap(int at, u8 id, int& last) {
    cfg[at] = id;
    cfg[at + 1] = 0;
    if (last) cfg[last + 1] = static_cast<u8>(at);
    else {
      cfg[0x34] = static_cast<u8>(at);
      cfg[0x06] |= 0x10;
    }
    last = at;
  }
};

// A function's reference count.
inline int pci_refs(pci_dev* d) { return atomic_read(&d->dev.kobj.kref.refcount); }

// The device model and the PCI bus type, once.
inline void pci_core_up() {
  driver_model_up();
  if (!pci_bus_type.p) pci_driver_init();
  if (!pcibus_class.p) pcibus_class_init();
  pci_slot_init();
}

struct fake_host {
  static constexpr int kMax = 16;
  fake_function fn[kMax];
  int count;
  pci_controller ctrl;
  pci_ops ops;
  resource mem{0x40000000, 0x4fffffff, "fake mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
  resource io{0x1000, 0x1fff, "fake io", IORESOURCE_IO, nullptr, nullptr, nullptr};
  pci_bus* root;
  // One function may have 64 bytes of extended space at 0x100.
  fake_function* ext_fn = nullptr;
  u8 ext[64] = {}, ext_wmask[64] = {};

  static fake_host*& current() {
    static fake_host* host;
    return host;
  }

  // The function a configuration cycle for bus, devfn reaches from the bus
  // behind parent (numbered here): bridges forward it by their secondary
  // and subordinate numbers, as hardware does.
  fake_function* route(int parent, u8 here, u8 bus, u32 devfn) {
    for (int i = 0; i < count; ++i) {
      fake_function& f = fn[i];
      if (f.behind != parent) continue;
      if (bus == here) {
        if (f.devfn == devfn && (parent || f.bus == bus)) return &f;
        continue;
      }
      u8 hdr = f.cfg[0x0e] & 0x7f;
      u8 sec = f.cfg[0x19], sub = f.cfg[0x1a];
      if ((hdr == 1 || hdr == 2) && sec && sec <= bus && bus <= sub) return route(i + 1, sec, bus, devfn);
    }
    return nullptr;
  }

  fake_function* find(u8 bus, u32 devfn) { return route(0, root ? root->number : 0, bus, devfn); }

  static int read(pci_bus* bus, u32 devfn, int where, int size, u32* value) {
    fake_function* f = current()->find(bus->number, devfn);
    if (!f) return PCIBIOS_DEVICE_NOT_FOUND;
    ++f->reads;
    if (f->ticks_per_read) jiffies_64 = jiffies_64 + f->ticks_per_read;
    if (where == 0 && f->retries > 0) {
      --f->retries;
      *value = 0xffff0001;
      return 0;
    }
    if (where >= 256) {
      u32 v = 0xffffffff;
      if (f == current()->ext_fn && where < 256 + 64) {
        v = 0;
        for (int i = 0; i < size; ++i) v |= u32{current()->ext[where - 256 + i]} << (8 * i);
      }
      *value = v;
      return 0;
    }
    u32 v = 0;
    for (int i = 0; i < size; ++i) v |= u32{f->cfg[where + i]} << (8 * i);
    *value = v;
    return 0;
  }

  static int write(pci_bus* bus, u32 devfn, int where, int size, u32 value) {
    fake_function* f = current()->find(bus->number, devfn);
    if (!f) return PCIBIOS_DEVICE_NOT_FOUND;
    ++f->writes;
    if (where >= 256) {
      if (f != current()->ext_fn || where >= 256 + 64) return 0;
      u8* e = current()->ext + (where - 256);
      const u8* m = current()->ext_wmask + (where - 256);
      for (int i = 0; i < size; ++i) e[i] = static_cast<u8>((e[i] & ~m[i]) | (static_cast<u8>(value >> (8 * i)) & m[i]));
      return 0;
    }
    for (int i = 0; i < size; ++i) {
      int at = where + i;
      f->cfg[at] = static_cast<u8>((f->cfg[at] & ~f->wmask[at]) | (static_cast<u8>(value >> (8 * i)) & f->wmask[at]));
    }
    return 0;
  }

  fake_host() : fn(), count(0), ctrl(), ops{read, write}, root(nullptr) {
    pci_core_up();
    current() = this;
    static int domain = 100;
    ctrl.index = domain++;  // a domain of its own, apart from the board's buses
    ctrl.need_domain_info = 1;  // and /proc/bus/pci directories named with it
    ctrl.io_map_base = 1;
    ctrl.mem_resource = &mem;
    ctrl.io_resource = &io;
    ctrl.pci_ops = &ops;
  }

  fake_function& add(u8 bus, u32 slot, u32 func = 0) {
    fake_function& f = fn[count++];
    f.bus = bus;
    f.devfn = PCI_DEVFN(slot, func);
    return f;
  }

  // A function on the secondary bus of bridge.
  fake_function& add_behind(const fake_function& bridge, u32 slot, u32 func = 0) {
    int parent = static_cast<int>(&bridge - fn) + 1;
    fake_function& f = add(0, slot, func);
    f.behind = parent;
    return f;
  }

  // Scans bus 0 with the fake windows, sizes the bridges' windows and
  // places every BAR and window.
  pci_bus* scan() {
    if (scan_only()) {
      pci_bus_size_bridges(root);
      pci_bus_assign_resources(root);
    }
    return root;
  }

  // Scans bus 0 and everything behind its bridges, placing nothing.
  pci_bus* scan_only(u32 mem_offset = 0) {
    list_head windows = {&windows, &windows};
    pci_add_resource_offset(&windows, &mem, mem_offset);
    pci_add_resource_offset(&windows, &io, 0);
    root = pci_scan_root_bus(nullptr, 0, &ops, &ctrl, &windows);
    return root;
  }

  // The function behind f in the core's records.
  pci_dev* dev_of(const fake_function& f) {
    u8 busno = f.behind ? fn[f.behind - 1].cfg[0x19] : 0;
    pci_bus* bus = pci_find_bus(ctrl.index, busno);
    pci_dev* d = bus ? pci_get_slot(bus, f.devfn) : nullptr;
    if (d) pci_dev_put(d);
    return d;
  }

  pci_dev* dev(u32 slot, u32 func = 0) {
    pci_dev* d = pci_get_slot(root, PCI_DEVFN(slot, func));
    if (d) pci_dev_put(d);
    return d;
  }

  ~fake_host() {
    if (root) pci_remove_root_bus(root);
    current() = nullptr;
  }
};

// Runs body in a kernel thread with time passing, for code that sleeps.
template <typename Body>
bool pci_sleeping(Body body) {
  tasks_up();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  return run_in_thread(body, 1000000, tick_once);
}

}  // namespace zelvo::ktest
