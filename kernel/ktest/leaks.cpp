// Leak accounting of a test run: what the kernel holds is counted before the
// first test and after the last, by name, and what grew is printed. Counted:
// the active objects of every slab cache, the free blocks of each order and
// the pages in use, vmalloc use, and the long-lived objects that tests
// register and mount (super blocks and their mounts, devices, network
// devices, modules) with their reference counts, and the threads.
//
// Some growth is by design (kept_by_design below); any other growth is a
// leak of some test, printed by name, and fails the run when the runner is
// asked to (--leaks=fail).
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/module.h>
#include <zelvo/mount.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/device.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "../../mm/slab.h"

namespace zelvo::ktest {

namespace {

struct leak_counter {
  char name[56];
  s64 value;
};

// A few hundred caches and objects; the rest is named as not counted.
constexpr u32 kMaxLeakCounters = 2048;

struct leak_snapshot {
  leak_counter counters[kMaxLeakCounters];
  u32 n;
  bool overflowed;

  // Adds value to the counter of that name (objects of the same name, such
  // as the mounts of one file-system type, are summed).
  void add(const char* name, s64 value) {
    for (u32 i = 0; i < n; ++i)
      if (!strcmp(counters[i].name, name)) {
        counters[i].value += value;
        return;
      }
    if (n == kMaxLeakCounters) {
      overflowed = true;
      return;
    }
    strlcpy(counters[n].name, name, sizeof counters[n].name);
    counters[n++].value = value;
  }

  template <typename... Args> void addf(s64 value, const char* fmt, Args... args) {
    char name[sizeof(leak_counter::name)];
    snprintf(name, sizeof name, fmt, args...);
    add(name, value);
  }

  s64 value_of(const char* name, bool* found) const {
    for (u32 i = 0; i < n; ++i)
      if (!strcmp(counters[i].name, name)) {
        *found = true;
        return counters[i].value;
      }
    *found = false;
    return 0;
  }
};

leak_snapshot at_start, at_end;
bool baseline_taken;

// Objects freed but held in the slab allocator's per-CPU arrays count as
// active, and pages freed to the per-CPU lists as in use: both go back
// first, so that only objects and pages someone holds are counted.
void drain_for_counting() {
  for_each_slab_cache(c) kmem_cache_shrink(c);
  drain_all_pages();
}

void count_slab(leak_snapshot& s) {
  for_each_slab_cache(c) {
    slabinfo info;
    get_slabinfo(c, &info);
    s.addf(static_cast<s64>(info.active_objs), "slab %s", c->name);
  }
}

void count_pages(leak_snapshot& s) {
  s64 used = 0;
  for_each_zone(z) {
    if (!populated_zone(z)) continue;
    s64 free_pages = 0;
    for (u32 order = 0; order < MAX_ORDER; ++order) {
      u32 blocks = z->free_area[order].nr_free;
      free_pages += static_cast<s64>(blocks) << order;
      s.addf(blocks, "free blocks %s order %u", z->name, order);
    }
    used += static_cast<s64>(z->managed_pages) - free_pages;
  }
  s.add("pages in use", used);
  vmalloc_info vmi;
  get_vmalloc_info(&vmi);
  s.add("vmalloc bytes", vmi.used);
}

// Super blocks by file-system type, their mounts and the mounts' reference
// counts (kernel-internal mounts included).
void count_mounts(leak_snapshot& s) {
  if (!super_blocks.next) return;
  spin_lock(&sb_lock);
  super_block* sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    const char* type = sb->s_type && sb->s_type->name ? sb->s_type->name : "?";
    s.addf(1, "super blocks %s", type);
    mount* mnt;
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
      s.addf(1, "mounts %s", type);
      s.addf(mnt_get_count(mnt), "mount refs %s", type);
    }
  }
  spin_unlock(&sb_lock);
}

void count_devices(leak_snapshot& s) {
  if (!devices_kset) return;
  spin_lock(&devices_kset->list_lock);
  kobject* k;
  list_for_each_entry(k, &devices_kset->list, entry) {
    s.add("devices", 1);
    s.addf(atomic_read(&k->kref.refcount), "device %s refs", kobject_name(k) ? kobject_name(k) : "?");
  }
  spin_unlock(&devices_kset->list_lock);
}

void count_net(leak_snapshot& s) {
  if (!net_namespace_list.next) return;
  net* n;
  list_for_each_entry(n, &net_namespace_list, list) {
    s.add("net namespaces", 1);
    if (!n->dev_base_head.next) continue;
    net_device* d;
    for_each_netdev(n, d) {
      s.add("net devices", 1);
      s.addf(netdev_refcnt_read(d), "net device %s refs", d->name);
    }
  }
}

void count_modules(leak_snapshot& s) {
  if (!modules.next) return;
  module* m;
  list_for_each_entry(m, &modules, list) {
    s.add("modules", 1);
    s.addf(static_cast<s64>(module_refcount(m)), "module %s refs", m->name);
  }
}

void take_snapshot(leak_snapshot& s) {
  s.n = 0;
  s.overflowed = false;
  drain_for_counting();
  count_slab(s);
  count_pages(s);
  count_mounts(s);
  count_devices(s);
  count_net(s);
  count_modules(s);
  s.add("threads", nr_threads);
}

bool name_starts_with(const char* s, const char* prefix) { return !strncmp(s, prefix, strlen(prefix)); }

bool name_ends_with(const char* s, const char* suffix) {
  size_t n = strlen(s), m = strlen(suffix);
  return n >= m && !strcmp(s + n - m, suffix);
}

// Growth that is no leak: what the kernel keeps by design once a test has
// used it, and what follows from that.
bool kept_by_design(const char* name) {
  // Free blocks move between orders as memory is split and merged; the
  // pages in use follow every cache and are counted there by name.
  if (name_starts_with(name, "free blocks ") || !strcmp(name, "pages in use")) return true;
  // Unused dentries and inodes stay cached on their LRU lists until memory
  // is short (the shrinkers free them then), and with them the inodes'
  // page-cache tree nodes and buffer heads.
  if (!strcmp(name, "slab dentry") || !strcmp(name, "slab inode_cache") || name_ends_with(name, "_inode_cache") ||
      !strcmp(name, "slab radix_tree_node") || !strcmp(name, "slab buffer_head"))
    return true;
  return false;
}

}  // namespace

void record_leak_baseline() {
  if (zs_ktest_leak_policy() == LEAKS_OFF) return;
  take_snapshot(at_start);
  baseline_taken = true;
}

void report_leaks() {
  if (!baseline_taken) return;
  u32 policy = zs_ktest_leak_policy();
  take_snapshot(at_end);
  char line[160];
  u32 leaks = 0, kept = 0;
  for (u32 i = 0; i < at_end.n; ++i) {
    const leak_counter& c = at_end.counters[i];
    bool found;
    s64 was = at_start.value_of(c.name, &found);
    if (c.value <= was) continue;
    bool by_design = kept_by_design(c.name);
    snprintf(line, sizeof line, "leak accounting: %s grew from %lld to %lld%s", c.name, static_cast<long long>(was),
             static_cast<long long>(c.value), by_design ? " (kept by design)" : "");
    zs_ktest_note(line);
    if (by_design) ++kept;
    else ++leaks;
  }
  if (at_start.overflowed || at_end.overflowed) zs_ktest_note("leak accounting: more counters than it keeps; some not counted");
  snprintf(line, sizeof line, "leak accounting: %u grew beyond what is kept by design, %u kept by design", leaks, kept);
  zs_ktest_note(line);
  if (policy != LEAKS_FAIL) return;
  zs_ktest_begin("ktest", "nothing_grew_over_the_run");
  if (leaks) {
    snprintf(line, sizeof line, "%u counters grew over the run beyond what caches keep by design (listed above)", leaks);
    zs_ktest_failure(__FILE__, __LINE__, line);
  }
  zs_ktest_end();
}

}  // namespace zelvo::ktest
