// Device-number maps. Records hash on the major number; each chain is kept
// sorted by range, narrowest first, so the first record holding a number is
// the best one. A registration touching several majors has one record per
// major, allocated together, so unmapping frees one array.
#include <zelvo/errno.h>
#include <zelvo/kobj_map.h>
#include <zelvo/module.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

constexpr u32 NR_CHAINS = 255;

struct probe {
  probe* next;
  dev_t dev;
  u32 range;
  module* owner;
  kobj_probe_t get;
  kobj_lock_t lock;
  void* data;
};

// The number of majors the range [dev, dev + range - 1] touches, capped at
// the number of chains (more would only visit every chain again).
u32 majors_touched(dev_t dev, u32 range) {
  u32 n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
  return n > NR_CHAINS ? NR_CHAINS : n;
}

bool holds(const probe* p, dev_t dev) { return dev >= p->dev && dev - p->dev <= p->range - 1; }

}  // namespace

struct kobj_map {
  probe* probes[NR_CHAINS];
  mutex* lock;
};

struct kobj_map* kobj_map_init(kobj_probe_t base_probe, mutex* lock) {
  auto* p = static_cast<struct kobj_map*>(kzalloc(sizeof(struct kobj_map), GFP_KERNEL));
  auto* base = static_cast<probe*>(kzalloc(sizeof(probe), GFP_KERNEL));
  if (!p || !base) {
    kfree(p);
    kfree(base);
    return nullptr;
  }
  base->dev = 1;
  base->range = 0xffffffff;
  base->get = base_probe;
  for (probe*& head : p->probes) head = base;
  p->lock = lock;
  return p;
}

int kobj_map(struct kobj_map* domain, dev_t dev, u32 range, module* owner, kobj_probe_t get, kobj_lock_t lock,
             void* data) {
  u32 n = majors_touched(dev, range);
  auto* p = static_cast<probe*>(kcalloc(n, sizeof(probe), GFP_KERNEL));
  if (!p) return -ENOMEM;
  for (u32 i = 0; i < n; ++i) p[i] = {nullptr, dev, range, owner, get, lock, data};
  mutex_lock(domain->lock);
  for (u32 i = 0; i < n; ++i) {
    probe** s = &domain->probes[(MAJOR(dev) + i) % NR_CHAINS];
    while (*s && (*s)->range < range) s = &(*s)->next;
    p[i].next = *s;
    *s = &p[i];
  }
  mutex_unlock(domain->lock);
  return 0;
}

void kobj_unmap(struct kobj_map* domain, dev_t dev, u32 range, const void* data) {
  u32 n = majors_touched(dev, range);
  probe* found = nullptr;
  mutex_lock(domain->lock);
  for (u32 i = 0; i < n; ++i) {
    for (probe** s = &domain->probes[(MAJOR(dev) + i) % NR_CHAINS]; *s; s = &(*s)->next) {
      probe* p = *s;
      if (p->dev == dev && p->range == range && (!data || p->data == data)) {
        *s = p->next;
        if (!found) found = p;
        break;
      }
    }
  }
  mutex_unlock(domain->lock);
  kfree(found);
}

kobject* kobj_lookup(struct kobj_map* domain, dev_t dev, int* index) {
  u32 best = 0xffffffff;
  for (;;) {
    module* owner = nullptr;
    kobj_probe_t get = nullptr;
    void* data = nullptr;
    mutex_lock(domain->lock);
    for (probe* p = domain->probes[MAJOR(dev) % NR_CHAINS]; p; p = p->next) {
      if (!holds(p, dev)) continue;
      if (p->range - 1 >= best) break;  // nothing narrower is left
      if (!try_module_get(p->owner)) continue;
      owner = p->owner;
      get = p->get;
      data = p->data;
      best = p->range - 1;
      *index = static_cast<int>(dev - p->dev);
      if (p->lock && p->lock(dev, data) < 0) {
        module_put(owner);
        get = nullptr;
        continue;
      }
      break;
    }
    mutex_unlock(domain->lock);
    if (!get) return nullptr;
    kobject* kobj = get(dev, index, data);
    module_put(owner);
    if (kobj) return kobj;
  }
}

}  // namespace zelvo
