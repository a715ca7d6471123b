// CPU affinity reverse maps: for each CPU, which of a driver's objects (its
// interrupt-driven queues, say) is nearest, and how near.
#pragma once

#include <zelvo/cpumask.h>
#include <zelvo/gfp.h>
#include <zelvo/kref.h>
#include <zelvo/types.h>

namespace zelvo {

// Distances: the object's own affinity includes the CPU (0), a hardware-
// thread sibling's does (1), a sibling in the same core's (2), any online
// CPU's (3); unknown.
inline constexpr u16 CPU_RMAP_DIST_INF = 0xffff;

struct cpu_rmap {
  kref refcount;
  u16 size;  // object slots
  u16 used;  // slots in use
  void** obj;  // the slots, in the same allocation after the pairs
  struct {
    u16 index;
    u16 dist;
  } near[];  // one per CPU id
};

// A map of size object slots (below 0x10000), or null.
cpu_rmap* alloc_cpu_rmap(unsigned int size, gfp_t flags);
// The object's slot index. Adding to a full map is a bug.
int cpu_rmap_add(cpu_rmap* rmap, void* obj);
// Object index now has the CPUs of affinity: recomputes every CPU's nearest
// object. Returns 0.
int cpu_rmap_update(cpu_rmap* rmap, u16 index, const cpumask* affinity);
// Drops a reference: 1 when that freed the map, else 0.
int cpu_rmap_put(cpu_rmap* rmap);
// The release callback of the map's count: frees the map.
void cpu_rmap_release(kref* ref);

// Maps of interrupt-driven objects: each object is an interrupt whose
// affinity changes update the map.
//
// Ties irq to the next object slot: 0, -ENOMEM, or the interrupt layer's
// error.
int irq_cpu_rmap_add(cpu_rmap* rmap, int irq);
// Removes the affinity notifiers of every slot's interrupt, then drops the
// caller's reference. A null map is ignored.
void free_irq_cpu_rmap(cpu_rmap* rmap);

struct irq_affinity_notifier;
// The callbacks of the notifiers that irq_cpu_rmap_add installs.
void irq_cpu_rmap_notify(irq_affinity_notifier* notify, const cpumask* mask);
void irq_cpu_rmap_release(kref* ref);

}  // namespace zelvo
