// The resource trees of the I/O-port and memory address spaces. Each node's
// children are kept sorted by start and never overlap; a claimed (busy)
// range is a leaf. Only claiming and releasing regions are here so far.
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/ioport.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>

namespace zelvo {

resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr};
resource iomem_resource = {0, 0xffffffffu, "PCI mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};

namespace {

spinlock resource_lock;

// Links res among parent's children, or returns the child it overlaps.
resource* insert_or_conflict(resource* parent, resource* res) {
  if (res->start < parent->start || res->end > parent->end || res->end < res->start) return parent;
  resource** p = &parent->child;
  for (; *p; p = &(*p)->sibling) {
    resource* c = *p;
    if (c->start > res->end) break;
    if (c->end >= res->start) return c;
  }
  res->sibling = *p;
  res->parent = parent;
  *p = res;
  return nullptr;
}

}  // namespace

resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name,
                           u32 flags) {
  auto* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
  if (!res) return nullptr;
  res->start = start;
  res->end = start + n - 1;
  res->name = name;
  res->flags = resource_type(parent) | flags | IORESOURCE_BUSY;

  spin_irqsave_guard guard(&resource_lock);
  for (;;) {
    resource* conflict = insert_or_conflict(parent, res);
    if (!conflict) return res;
    // Inside a range that nobody claimed (a bridge window, say): go down.
    bool holds = conflict != parent && conflict->start <= res->start && conflict->end >= res->end;
    if (!holds || (conflict->flags & IORESOURCE_BUSY)) break;
    parent = conflict;
  }
  kfree(res);
  return nullptr;
}

void __release_region(resource* parent, resource_size_t start, resource_size_t n) {
  resource_size_t end = start + n - 1;
  resource* found = nullptr;
  {
    spin_irqsave_guard guard(&resource_lock);
    resource** p = &parent->child;
    while (*p) {
      resource* c = *p;
      if (c->start > start || c->end < end) {
        p = &c->sibling;
        continue;
      }
      if (!(c->flags & IORESOURCE_BUSY)) {  // the region lies further down
        p = &c->child;
        continue;
      }
      if (c->start == start && c->end == end) {
        *p = c->sibling;
        found = c;
      }
      break;
    }
  }
  if (found) kfree(found);
  else printk(KERN_WARNING "Trying to free nonexistent resource <%08x-%08x>\n", start, end);
}

namespace {

struct region_devres {
  resource* parent;
  resource_size_t start, n;
};

void devm_region_release(device* dev, void* res) {
  auto* r = static_cast<region_devres*>(res);
  __release_region(r->parent, r->start, r->n);
}

int devm_region_match(device* dev, void* res, void* match_data) {
  auto* r = static_cast<region_devres*>(res);
  auto* m = static_cast<region_devres*>(match_data);
  return r->parent == m->parent && r->start == m->start && r->n == m->n;
}

}  // namespace

resource* __devm_request_region(device* dev, resource* parent, resource_size_t start, resource_size_t n,
                                const char* name) {
  auto* dr = static_cast<region_devres*>(devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL));
  if (!dr) return nullptr;
  *dr = {parent, start, n};
  resource* res = __request_region(parent, start, n, name, 0);
  if (res) devres_add(dev, dr);
  else devres_free(dr);
  return res;
}

void __devm_release_region(device* dev, resource* parent, resource_size_t start, resource_size_t n) {
  region_devres match = {parent, start, n};
  __release_region(parent, start, n);
  WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match));
}

int release_resource(resource* old) {
  spin_irqsave_guard guard(&resource_lock);
  resource* parent = old->parent;
  if (!parent) return -EINVAL;
  for (resource** p = &parent->child; *p; p = &(*p)->sibling) {
    if (*p != old) continue;
    *p = old->sibling;
    old->sibling = nullptr;
    old->parent = nullptr;
    return 0;
  }
  return -EINVAL;
}

int request_resource(resource* root, resource* new_res) {
  spin_irqsave_guard guard(&resource_lock);
  return insert_or_conflict(root, new_res) ? -EBUSY : 0;
}

// Places new_res as deep as an entry contains it whole.
int insert_resource(resource* parent, resource* new_res) {
  spin_irqsave_guard guard(&resource_lock);
  for (;;) {
    resource* conflict = insert_or_conflict(parent, new_res);
    if (!conflict) return 0;
    if (conflict == parent) return -EBUSY;
    bool holds = conflict->start <= new_res->start && conflict->end >= new_res->end &&
                 !(conflict->start == new_res->start && conflict->end == new_res->end);
    if (!holds) return -EBUSY;
    parent = conflict;
  }
}

}  // namespace zelvo
