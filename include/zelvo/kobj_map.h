// Maps of device numbers to the objects that serve them: ranges of
// numbers, each with a probe that returns the object for a number in it.
// Lookups prefer the narrowest range holding the number.
#pragma once

#include <zelvo/kdev_t.h>
#include <zelvo/mutex.h>

namespace zelvo {

struct kobject;
struct module;
struct kobj_map;

using kobj_probe_t = kobject* (*)(dev_t dev, int* index, void* data);
using kobj_lock_t = int (*)(dev_t dev, void* data);

// A map whose every chain starts with a record covering numbers 1 to
// 0xffffffff served by base_probe; lock guards the map. Null when out of
// memory.
struct kobj_map* kobj_map_init(kobj_probe_t base_probe, mutex* lock);
// Registers range numbers from dev; 0 or -ENOMEM.
int kobj_map(struct kobj_map* domain, dev_t dev, u32 range, module* owner, kobj_probe_t probe, kobj_lock_t lock,
             void* data);
// Removes the newest mapping of exactly that range; with data, only the
// one registered with that data (another owner's mapping of the same
// numbers stays).
void kobj_unmap(struct kobj_map* domain, dev_t dev, u32 range, const void* data = nullptr);
// The object serving dev, or null; *index gets dev's offset in its range.
kobject* kobj_lookup(struct kobj_map* domain, dev_t dev, int* index);

}  // namespace zelvo
