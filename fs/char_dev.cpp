// Character devices. Two tables are kept apart: the region registry
// (chrdevs) records which driver reserved which numbers, under a name for
// /proc/devices; the device map (cdev_map) binds numbers to live cdev
// objects. Opening a device node looks its number up in the map, caches
// the cdev in the inode and hands the file over to the driver's operations.
#include <zelvo/address_space.h>
#include <zelvo/cdev.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kmod.h>
#include <zelvo/kobj_map.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

struct chrdev_region {
  chrdev_region* next;
  u32 major;
  u32 baseminor;
  int minorct;
  char name[64];
  cdev* cdev;
};

chrdev_region* chrdevs[CHRDEV_MAJOR_HASH_SIZE];
mutex chrdevs_lock;
// Guards every inode's i_cdev and i_devices and every cdev's inode list.
spinlock cdev_lock;
struct kobj_map* cdev_map;

u32 major_to_index(u32 major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

// Whether [base, base + count - 1] meets the region's minors.
bool overlaps(const chrdev_region* r, u32 base, u32 count) {
  u32 old_min = r->baseminor, old_max = r->baseminor + r->minorct - 1;
  u32 new_min = base, new_max = base + count - 1;
  return new_min <= old_max && new_max >= old_min;
}

// Reserves one region within a single major; major 0 picks a free chain.
int __register_chrdev_region(u32 major, u32 baseminor, int minorct, const char* name, chrdev_region** out) {
  auto* cd = static_cast<chrdev_region*>(kzalloc(sizeof(chrdev_region), GFP_KERNEL));
  if (!cd) return -ENOMEM;
  mutex_lock(&chrdevs_lock);
  int ret = 0;
  if (major == 0) {
    // A dynamic major takes an empty chain, so it shares it with no one.
    for (u32 i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0 && !major; --i)
      if (!chrdevs[i]) major = i;
    if (!major) ret = -EBUSY;
  }
  chrdev_region** cp = nullptr;
  if (!ret) {
    cd->major = major;
    cd->baseminor = baseminor;
    cd->minorct = minorct;
    strlcpy(cd->name, name, sizeof(cd->name));
    for (cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
      chrdev_region* r = *cp;
      if (r->major > major ||
          (r->major == major && (r->baseminor >= baseminor || r->baseminor + r->minorct > baseminor)))
        break;
    }
    // Regions of one major are sorted and disjoint: the first one ending
    // after the new base is the only one the new range can meet first.
    if (*cp && (*cp)->major == major && overlaps(*cp, baseminor, static_cast<u32>(minorct))) ret = -EBUSY;
  }
  if (!ret) {
    cd->next = *cp;
    *cp = cd;
  }
  mutex_unlock(&chrdevs_lock);
  if (ret) {
    kfree(cd);
    return ret;
  }
  *out = cd;
  return 0;
}

// Unlinks the region that matches exactly; null when there is none.
chrdev_region* __unregister_chrdev_region(u32 major, u32 baseminor, int minorct) {
  chrdev_region* cd = nullptr;
  mutex_lock(&chrdevs_lock);
  for (chrdev_region** cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next) {
    chrdev_region* r = *cp;
    if (r->major == major && r->baseminor == baseminor && r->minorct == minorct) {
      cd = r;
      *cp = r->next;
      break;
    }
  }
  mutex_unlock(&chrdevs_lock);
  return cd;
}

// The end of the per-major part starting at n: the next major's first
// number or the end of the range.
u64 part_end(u64 n, u64 to) {
  u64 next = (n | MINORMASK) + 1;
  return next < to ? next : to;
}

void release_parts(u64 from, u64 to) {
  for (u64 n = from; n < to; n = part_end(n, to)) {
    u32 d = static_cast<u32>(n);
    kfree(__unregister_chrdev_region(MAJOR(d), MINOR(d), static_cast<int>(part_end(n, to) - n)));
  }
}

// Clears the cached pointer of every inode that still holds p.
void cdev_purge(cdev* p) {
  spin_lock(&cdev_lock);
  while (!list_empty(&p->list)) {
    inode* ino = container_of(p->list.next, inode, i_devices);
    list_del_init(&ino->i_devices);
    ino->i_cdev = nullptr;
  }
  spin_unlock(&cdev_lock);
}

void cdev_default_release(kobject* kobj) {
  cdev* p = container_of(kobj, cdev, kobj);
  kobject* parent = kobj->parent;
  cdev_purge(p);
  kobject_put(parent);
}

void cdev_dynamic_release(kobject* kobj) {
  cdev* p = container_of(kobj, cdev, kobj);
  kobject* parent = kobj->parent;
  cdev_purge(p);
  kfree(p);
  kobject_put(parent);
}

ktype ktype_cdev_default = {.release = cdev_default_release};
ktype ktype_cdev_dynamic = {.release = cdev_dynamic_release};

kobject* exact_match(dev_t, int*, void* data) { return &static_cast<cdev*>(data)->kobj; }

int exact_lock(dev_t, void* data) { return cdev_get(static_cast<cdev*>(data)) ? 0 : -1; }

// The fallback for numbers no driver mapped: ask for a module by alias.
kobject* base_probe(dev_t dev, int*, void*) {
  if (__request_module(true, "char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
    __request_module(true, "char-major-%d", MAJOR(dev));
  return nullptr;
}

// The position never moves: device nodes have none of their own.
s64 keep_position_llseek(file* f, s64, int) { return f->f_pos; }

// The inode's cdev with a new reference, cached at the first open.
int chrdev_grab(inode* inode, cdev** out) {
  spin_lock(&cdev_lock);
  cdev* p = inode->i_cdev;
  if (p) {
    bool ok = cdev_get(p) != nullptr;
    spin_unlock(&cdev_lock);
    if (!ok) return -ENXIO;
    *out = p;
    return 0;
  }
  spin_unlock(&cdev_lock);
  int idx;
  kobject* kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
  if (!kobj) return -ENXIO;
  cdev* found = container_of(kobj, cdev, kobj);
  spin_lock(&cdev_lock);
  p = inode->i_cdev;
  if (!p) {
    inode->i_cdev = p = found;
    list_add(&inode->i_devices, &p->list);
    found = nullptr;
  } else if (!cdev_get(p)) {
    p = nullptr;
  }
  spin_unlock(&cdev_lock);
  cdev_put(found);
  if (!p) return -ENXIO;
  *out = p;
  return 0;
}

}  // namespace

int register_chrdev_region(dev_t from, u32 count, const char* name) {
  u64 to = static_cast<u64>(from) + count;
  // A range running past the last number would wrap into major 0.
  if (to > 0x100000000ull) return -EINVAL;
  for (u64 n = from; n < to; n = part_end(n, to)) {
    u32 d = static_cast<u32>(n);
    chrdev_region* cd;
    int err = __register_chrdev_region(MAJOR(d), MINOR(d), static_cast<int>(part_end(n, to) - n), name, &cd);
    if (err) {
      release_parts(from, n);
      return err;
    }
  }
  return 0;
}

int alloc_chrdev_region(dev_t* dev, u32 baseminor, u32 count, const char* name) {
  chrdev_region* cd;
  int err = __register_chrdev_region(0, baseminor, static_cast<int>(count), name, &cd);
  if (err) return err;
  *dev = MKDEV(cd->major, cd->baseminor);
  return 0;
}

void unregister_chrdev_region(dev_t from, u32 count) {
  u64 to = static_cast<u64>(from) + count;
  if (to > 0x100000000ull) to = 0x100000000ull;
  release_parts(from, to);
}

int __register_chrdev(u32 major, u32 baseminor, u32 count, const char* name, const file_operations* fops) {
  chrdev_region* cd;
  int err = __register_chrdev_region(major, baseminor, static_cast<int>(count), name, &cd);
  if (err) return err;
  cdev* p = cdev_alloc();
  err = -ENOMEM;
  if (p) {
    p->owner = fops->owner;
    p->ops = fops;
    kobject_set_name(&p->kobj, "%s", name);
    err = cdev_add(p, MKDEV(cd->major, baseminor), count);
    if (err) kobject_put(&p->kobj);
  }
  if (err) {
    kfree(__unregister_chrdev_region(cd->major, baseminor, static_cast<int>(count)));
    return err;
  }
  cd->cdev = p;
  return major ? 0 : static_cast<int>(cd->major);
}

void __unregister_chrdev(u32 major, u32 baseminor, u32 count, const char*) {
  chrdev_region* cd = __unregister_chrdev_region(major, baseminor, static_cast<int>(count));
  if (cd && cd->cdev) cdev_del(cd->cdev);
  kfree(cd);
}

cdev* cdev_alloc() {
  auto* p = static_cast<cdev*>(kzalloc(sizeof(cdev), GFP_KERNEL));
  if (p) {
    INIT_LIST_HEAD(&p->list);
    kobject_init(&p->kobj, &ktype_cdev_dynamic);
  }
  return p;
}

void cdev_init(cdev* p, const file_operations* fops) {
  memset(p, 0, sizeof(*p));
  INIT_LIST_HEAD(&p->list);
  kobject_init(&p->kobj, &ktype_cdev_default);
  p->ops = fops;
}

int cdev_add(cdev* p, dev_t dev, u32 count) {
  p->dev = dev;
  p->count = count;
  int err = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
  if (err) return err;
  kobject_get(p->kobj.parent);
  return 0;
}

void cdev_del(cdev* p) {
  kobj_unmap(cdev_map, p->dev, p->count);
  kobject_put(&p->kobj);
}

kobject* cdev_get(cdev* p) {
  module* owner = p->owner;
  if (owner && !try_module_get(owner)) return nullptr;
  if (!kref_get_unless_zero(&p->kobj.kref)) {
    module_put(owner);
    return nullptr;
  }
  return &p->kobj;
}

void cdev_put(cdev* p) {
  if (!p) return;
  module* owner = p->owner;
  kobject_put(&p->kobj);
  module_put(owner);
}

int chrdev_open(inode* inode, file* filp) {
  cdev* p;
  int ret = chrdev_grab(inode, &p);
  if (ret) return ret;
  const file_operations* fops = p->ops;
  if (fops && try_module_get(fops->owner)) {
    filp->f_op = fops;
  } else {
    filp->f_op = nullptr;
    fops = nullptr;
    ret = -ENXIO;
  }
  if (fops && fops->open) ret = fops->open(inode, filp);
  if (ret) cdev_put(p);
  return ret;
}

void cd_forget(inode* inode) {
  spin_lock(&cdev_lock);
  list_del_init(&inode->i_devices);
  inode->i_cdev = nullptr;
  spin_unlock(&cdev_lock);
}

void chrdev_show(seq_file* f, s64 offset) {
  if (offset < 0 || offset >= CHRDEV_MAJOR_HASH_SIZE) return;
  mutex_lock(&chrdevs_lock);
  for (chrdev_region* cd = chrdevs[offset]; cd; cd = cd->next)
    seq_printf(f, "%3d %s\n", static_cast<int>(cd->major), cd->name);
  mutex_unlock(&chrdevs_lock);
}

const file_operations def_chr_fops = {
    .llseek = keep_position_llseek,
    .open = chrdev_open,
};

// Memory-like devices that can be mapped directly: no read-ahead, no
// dirty accounting or writeback, every kind of mapping.
backing_dev_info directly_mappable_cdev_bdi = {
    .name = "char",
    .capabilities = BDI_CAP_MAP_COPY | BDI_CAP_MAP_DIRECT | BDI_CAP_READ_MAP | BDI_CAP_WRITE_MAP |
                    BDI_CAP_EXEC_MAP | BDI_CAP_NO_ACCT_AND_WRITEBACK,
};

void chrdev_init() {
  if (!cdev_map) {
    cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
    bdi_init(&directly_mappable_cdev_bdi);
  }
}

EXPORT_SYMBOL(register_chrdev_region);
EXPORT_SYMBOL(unregister_chrdev_region);
EXPORT_SYMBOL(alloc_chrdev_region);
EXPORT_SYMBOL(cdev_init);
EXPORT_SYMBOL(cdev_alloc);
EXPORT_SYMBOL(cdev_del);
EXPORT_SYMBOL(cdev_add);
EXPORT_SYMBOL(__register_chrdev);
EXPORT_SYMBOL(__unregister_chrdev);

}  // namespace zelvo
