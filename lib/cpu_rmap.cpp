// CPU affinity reverse maps. Each CPU records the index of its nearest
// object and the distance to it; an affinity change of one object first
// forgets that object on the CPUs that pointed at it, claims the CPUs of its
// new affinity, and then lets every touched CPU take the nearest object
// from its siblings, its core and finally any online CPU.
#include <zelvo/bug.h>
#include <zelvo/cpu_rmap.h>
#include <zelvo/errno.h>
#include <zelvo/interrupt.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

// The object an irq_cpu_rmap_add entry stands for: the interrupt's affinity
// notifier, tied to one slot of a map.
struct cpu_rmap_irq_entry {
  irq_affinity_notifier notify;  // first: the callbacks get its address
  cpu_rmap* rmap;
  u16 index;
};

cpu_rmap_irq_entry* entry_of(irq_affinity_notifier* n) { return reinterpret_cast<cpu_rmap_irq_entry*>(n); }

void set_cpu(cpumask* m, int cpu) { m->bits[cpu / 32] |= 1u << (cpu % 32); }

// A mask of one CPU: on this processor a CPU's hardware-thread siblings and
// its core siblings are the CPU alone.
cpumask only(int cpu) {
  cpumask m{};
  set_cpu(&m, cpu);
  return m;
}

// Takes cpu's nearest object from the first CPU of mask that is at most
// dist away from its own, when that is nearer than what cpu has.
bool cpu_rmap_copy_neigh(cpu_rmap* rmap, int cpu, const cpumask* mask, u16 dist) {
  int neigh;
  for_each_cpu(neigh, mask) {
    if (rmap->near[cpu].dist > dist && rmap->near[neigh].dist <= dist) {
      rmap->near[cpu].index = rmap->near[neigh].index;
      rmap->near[cpu].dist = dist;
      return true;
    }
  }
  return false;
}

}  // namespace

cpu_rmap* alloc_cpu_rmap(unsigned int size, gfp_t flags) {
  if (size >= 0x10000) return nullptr;
  size_t pairs = sizeof(cpu_rmap) + sizeof(cpu_rmap::near[0]) * static_cast<size_t>(nr_cpu_ids);
  size_t obj_offset = (pairs + sizeof(void*) - 1) & ~(sizeof(void*) - 1);
  auto* rmap = static_cast<cpu_rmap*>(kzalloc(obj_offset + size * sizeof(void*), flags));
  if (!rmap) return nullptr;

  kref_init(&rmap->refcount);
  rmap->obj = reinterpret_cast<void**>(reinterpret_cast<u8*>(rmap) + obj_offset);
  rmap->size = static_cast<u16>(size);
  int cpu;
  for_each_possible_cpu(cpu) {
    // With no slots at all there is no object to point at: index 0.
    rmap->near[cpu].index = static_cast<u16>(size ? static_cast<unsigned int>(cpu) % size : 0);
    rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
  }
  return rmap;
}

void cpu_rmap_release(kref* ref) { kfree(reinterpret_cast<cpu_rmap*>(ref)); }

int cpu_rmap_put(cpu_rmap* rmap) { return kref_put(&rmap->refcount, cpu_rmap_release); }

int cpu_rmap_add(cpu_rmap* rmap, void* obj) {
  BUG_ON(rmap->used >= rmap->size);
  u16 index = rmap->used++;
  rmap->obj[index] = obj;
  return index;
}

int cpu_rmap_update(cpu_rmap* rmap, u16 index, const cpumask* affinity) {
  cpumask update{};
  int cpu;

  for_each_online_cpu(cpu) {
    if (rmap->near[cpu].index == index) {
      rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
      set_cpu(&update, cpu);
    }
  }
  for_each_cpu(cpu, affinity) {
    rmap->near[cpu].index = index;
    rmap->near[cpu].dist = 0;
    // Every CPU of the (single) memory node may now be nearer to it.
    __bitmap_or(update.bits, update.bits, cpu_online_mask->bits, NR_CPUS);
  }
  for_each_cpu(cpu, &update) {
    cpumask self = only(cpu);
    if (cpu_rmap_copy_neigh(rmap, cpu, &self, 1)) continue;  // thread siblings
    if (cpu_rmap_copy_neigh(rmap, cpu, &self, 2)) continue;  // core siblings
    cpu_rmap_copy_neigh(rmap, cpu, cpu_online_mask, 3);
  }
  return 0;
}

void irq_cpu_rmap_notify(irq_affinity_notifier* notify, const cpumask* mask) {
  cpu_rmap_irq_entry* entry = entry_of(notify);
  cpu_rmap_update(entry->rmap, entry->index, mask);
}

void irq_cpu_rmap_release(kref* ref) {
  cpu_rmap_irq_entry* entry = entry_of(reinterpret_cast<irq_affinity_notifier*>(
      reinterpret_cast<u8*>(ref) - __builtin_offsetof(irq_affinity_notifier, kref)));
  cpu_rmap_put(entry->rmap);
  kfree(entry);
}

int irq_cpu_rmap_add(cpu_rmap* rmap, int irq) {
  auto* entry = static_cast<cpu_rmap_irq_entry*>(kzalloc(sizeof(cpu_rmap_irq_entry), GFP_KERNEL));
  if (!entry) return -ENOMEM;
  entry->notify.notify = irq_cpu_rmap_notify;
  entry->notify.release = irq_cpu_rmap_release;
  entry->rmap = rmap;
  kref_get(&rmap->refcount);
  entry->index = static_cast<u16>(cpu_rmap_add(rmap, entry));

  int rc = irq_set_affinity_notifier(static_cast<unsigned int>(irq), &entry->notify);
  if (rc) {
    // Give the slot back, so that teardown never meets the freed entry.
    rmap->obj[entry->index] = nullptr;
    if (entry->index + 1 == rmap->used) --rmap->used;
    cpu_rmap_put(rmap);
    kfree(entry);
  }
  return rc;
}

void free_irq_cpu_rmap(cpu_rmap* rmap) {
  if (!rmap) return;
  for (u16 index = 0; index < rmap->used; ++index) {
    auto* entry = static_cast<cpu_rmap_irq_entry*>(rmap->obj[index]);
    if (entry) irq_set_affinity_notifier(entry->notify.irq, nullptr);
  }
  cpu_rmap_put(rmap);
}

}  // namespace zelvo
