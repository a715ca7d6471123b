// The resource trees of the I/O-port and memory address spaces. Each node's
// children are kept sorted by start and never overlap. Bus code inserts its
// windows; drivers claim busy regions inside them; conflicts are refused.
#include <asm/page.h>
#include <asm/traps.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/ioport.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/wait.h>

#include "resource_internal.h"

namespace zelvo {

resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr};
resource iomem_resource = {0, 0xffffffffu, "PCI mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
rwlock resource_lock;
int strict_iomem_checks;

namespace {

waitqueue_head muxed_resource_wait = {{}, {&muxed_resource_wait.task_list, &muxed_resource_wait.task_list}};

// Links new_res among root's children, or returns what is in the way (root
// itself when new_res does not fit in it).
resource* __request_resource(resource* root, resource* new_res) {
  resource_size_t start = new_res->start, end = new_res->end;
  if (end < start || start < root->start || end > root->end) return root;
  resource** p = &root->child;
  for (;;) {
    resource* tmp = *p;
    if (!tmp || tmp->start > end) {
      new_res->sibling = tmp;
      *p = new_res;
      new_res->parent = root;
      return nullptr;
    }
    p = &tmp->sibling;
    if (tmp->end < start) continue;
    return tmp;
  }
}

int __release_resource(resource* old) {
  if (!old->parent) return -EINVAL;
  for (resource** p = &old->parent->child; *p; p = &(*p)->sibling) {
    if (*p == old) {
      *p = old->sibling;
      old->parent = nullptr;
      return 0;
    }
  }
  return -EINVAL;
}

void __release_child_resources(resource* r) {
  resource* p = r->child;
  r->child = nullptr;
  while (p) {
    resource* tmp = p;
    p = p->sibling;
    tmp->parent = nullptr;
    tmp->sibling = nullptr;
    __release_child_resources(tmp);
    printk(KERN_DEBUG "release child resource %pR\n", tmp);
    // Keep the size, start again at 0.
    resource_size_t size = resource_size(tmp);
    tmp->start = 0;
    tmp->end = size - 1;
  }
}

// Inserts new_res below parent, as deep as a resource holds it whole,
// adopting the run of resources it covers; what conflicts, or null.
resource* __insert_resource(resource* parent, resource* new_res) {
  resource* first;
  for (;;) {
    first = __request_resource(parent, new_res);
    if (!first) return nullptr;
    if (first == parent) return first;
    if (WARN_ON(first == new_res)) return first;  // inserted twice
    // Held whole by the conflict (and not equal to it): go down into it.
    if (first->start > new_res->start || first->end < new_res->end) break;
    if (first->start == new_res->start && first->end == new_res->end) break;
    parent = first;
  }
  resource* next;
  for (next = first;; next = next->sibling) {
    // Partial overlap at either end: no place for new_res.
    if (next->start < new_res->start || next->end > new_res->end) return next;
    if (!next->sibling) break;
    if (next->sibling->start > new_res->end) break;
  }
  new_res->parent = parent;
  new_res->sibling = next->sibling;
  new_res->child = first;
  next->sibling = nullptr;
  for (next = first; next; next = next->sibling) next->parent = new_res;
  if (parent->child == first) {
    parent->child = new_res;
  } else {
    next = parent->child;
    while (next->sibling != first) next = next->sibling;
    next->sibling = new_res;
  }
  return nullptr;
}

resource_size_t simple_align_resource(void*, const resource* avail, resource_size_t, resource_size_t) {
  return avail->start;
}

resource_size_t align_up(resource_size_t x, resource_size_t a) { return a ? (x + a - 1) & ~(a - 1) : x; }

// Finds free space for new_res in root (old, when given, counts as free);
// 0 with new_res placed, or -EBUSY.
int __find_resource(resource* root, resource* old, resource* new_res, resource_size_t size,
                    const resource_constraint* c) {
  resource* this_ = root->child;
  resource tmp = *new_res, avail, alloc;
  tmp.start = root->start;
  // Skip past an allocated resource that starts at 0 (the scan would
  // otherwise underflow).
  if (this_ && this_->start == root->start) {
    tmp.start = this_ == old ? old->start : this_->end + 1;
    this_ = this_->sibling;
  }
  for (;;) {
    if (this_) tmp.end = this_ == old ? this_->end : this_->start - 1;
    else tmp.end = root->end;
    if (tmp.end < tmp.start) goto next;
    if (tmp.start < c->min) tmp.start = c->min;
    if (tmp.end > c->max) tmp.end = c->max;
    // No platform reservations to take out here.
    avail = tmp;
    avail.start = align_up(tmp.start, c->align);
    avail.flags = new_res->flags;
    if (avail.start >= tmp.start) {
      alloc.start = c->alignf(c->alignf_data, &avail, size, c->align);
      alloc.end = alloc.start + size - 1;
      if (alloc.start >= avail.start && alloc.end <= avail.end && alloc.end >= alloc.start) {
        new_res->start = alloc.start;
        new_res->end = alloc.end;
        return 0;
      }
    }
  next:
    if (!this_ || this_->end == root->end) break;
    if (this_ != old) tmp.start = this_->end + 1;
    this_ = this_->sibling;
  }
  return -EBUSY;
}

int reallocate_resource(resource* root, resource* old, resource_size_t newsize, const resource_constraint* c) {
  resource new_res = *old;
  write_lock(&resource_lock);
  int err = __find_resource(root, old, &new_res, newsize, c);
  if (!err) {
    if (new_res.start <= old->start && new_res.end >= old->end) {
      old->start = new_res.start;
      old->end = new_res.end;
    } else if (old->child) {
      err = -EBUSY;
    } else if (old->start <= new_res.start && old->end >= new_res.end) {
      old->start = new_res.start;
      old->end = new_res.end;
    } else {
      __release_resource(old);
      *old = new_res;
      WARN_ON(__request_resource(root, old));
    }
  }
  write_unlock(&resource_lock);
  return err;
}

}  // namespace

resource* request_resource_conflict(resource* root, resource* new_res) {
  write_lock(&resource_lock);
  resource* conflict = __request_resource(root, new_res);
  write_unlock(&resource_lock);
  return conflict;
}

int request_resource(resource* root, resource* new_res) {
  return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

int release_resource(resource* old) {
  write_lock(&resource_lock);
  int retval = __release_resource(old);
  write_unlock(&resource_lock);
  return retval;
}

void release_child_resources(resource* r) {
  write_lock(&resource_lock);
  __release_child_resources(r);
  write_unlock(&resource_lock);
}

resource* insert_resource_conflict(resource* parent, resource* new_res) {
  write_lock(&resource_lock);
  resource* conflict = __insert_resource(parent, new_res);
  write_unlock(&resource_lock);
  return conflict;
}

int insert_resource(resource* parent, resource* new_res) {
  return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(resource* root, resource* new_res) {
  if (new_res->parent) return;
  write_lock(&resource_lock);
  for (;;) {
    resource* conflict = __insert_resource(root, new_res);
    if (!conflict || conflict == root) break;
    // Widen new_res over the conflict and try again.
    if (conflict->start < new_res->start) new_res->start = conflict->start;
    if (conflict->end > new_res->end) new_res->end = conflict->end;
    printk("Expanded resource %s due to conflict with %s\n", new_res->name, conflict->name);
  }
  write_unlock(&resource_lock);
}

int allocate_resource(resource* root, resource* new_res, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align,
                      resource_size_t (*alignf)(void*, const resource*, resource_size_t, resource_size_t),
                      void* alignf_data) {
  resource_constraint c = {min, max, align, alignf ? alignf : simple_align_resource, alignf_data};
  if (new_res->parent) return reallocate_resource(root, new_res, size, &c);
  write_lock(&resource_lock);
  int err = __find_resource(root, nullptr, new_res, size, &c);
  if (!err && __request_resource(root, new_res)) err = -EBUSY;
  write_unlock(&resource_lock);
  return err;
}

resource* lookup_resource(resource* root, resource_size_t start) {
  read_lock(&resource_lock);
  resource* res = root->child;
  for (; res; res = res->sibling)
    if (res->start == start) break;
  read_unlock(&resource_lock);
  return res;
}

int adjust_resource(resource* res, resource_size_t start, resource_size_t size) {
  resource_size_t end = start + size - 1;
  int result = -EBUSY;
  write_lock(&resource_lock);
  resource* parent = res->parent;
  bool fits = true;
  if (parent) {
    fits = start >= parent->start && end <= parent->end && !(res->sibling && res->sibling->start <= end);
    if (fits && parent->child != res) {
      resource* tmp = parent->child;
      while (tmp->sibling != res) tmp = tmp->sibling;
      fits = start > tmp->end;
    }
  }
  for (resource* tmp = res->child; fits && tmp; tmp = tmp->sibling)
    if (tmp->start < start || tmp->end > end) fits = false;
  if (fits) {
    res->start = start;
    res->end = end;
    result = 0;
  }
  write_unlock(&resource_lock);
  return result;
}

resource_size_t resource_alignment(const resource* res) {
  switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN:
      return resource_size(res);
    case IORESOURCE_STARTALIGN:
      return res->start;
    default:
      return 0;
  }
}

// ---- Busy regions --------------------------------------------------------------

resource* __request_region(resource* parent, resource_size_t start, resource_size_t n, const char* name,
                           u32 flags) {
  auto* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_KERNEL));
  if (!res) return nullptr;
  res->name = name;
  res->start = start;
  res->end = start + n - 1;
  res->flags = resource_type(parent) | IORESOURCE_BUSY | flags;

  write_lock(&resource_lock);
  for (;;) {
    resource* conflict = __request_resource(parent, res);
    if (!conflict) break;
    if (conflict != parent) {
      parent = conflict;
      // Inside a window nobody claimed: go down into it.
      if (!(conflict->flags & IORESOURCE_BUSY)) continue;
    }
    if ((conflict->flags & flags & IORESOURCE_MUXED) != 0) {
      // Taken in turn: wait until the holder lets go.
      waitqueue_entry wait;
      init_waitqueue_entry(&wait, get_current());
      add_wait_queue(&muxed_resource_wait, &wait);
      write_unlock(&resource_lock);
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule();
      remove_wait_queue(&muxed_resource_wait, &wait);
      write_lock(&resource_lock);
      continue;
    }
    kfree(res);
    res = nullptr;
    break;
  }
  write_unlock(&resource_lock);
  return res;
}

int __check_region(resource* parent, resource_size_t start, resource_size_t n) {
  resource* check = __request_region(parent, start, n, "check-region", 0);
  if (!check) return -EBUSY;
  release_resource(check);
  kfree(check);
  return 0;
}

void __release_region(resource* parent, resource_size_t start, resource_size_t n) {
  resource_size_t end = start + n - 1;
  write_lock(&resource_lock);
  resource** p = &parent->child;
  for (;;) {
    resource* res = *p;
    if (!res) break;
    if (res->start <= start && res->end >= end) {
      if (!(res->flags & IORESOURCE_BUSY)) {
        p = &res->child;
        continue;
      }
      if (res->start != start || res->end != end) break;
      *p = res->sibling;
      write_unlock(&resource_lock);
      if (res->flags & IORESOURCE_MUXED) wake_up(&muxed_resource_wait);
      kfree(res);
      return;
    }
    p = &res->sibling;
  }
  write_unlock(&resource_lock);
  printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n", static_cast<unsigned long long>(start),
         static_cast<unsigned long long>(end));
}

namespace {

struct region_devres {
  resource* parent;
  resource_size_t start, n;
};

void devm_region_release(device*, void* res) {
  auto* r = static_cast<region_devres*>(res);
  __release_region(r->parent, r->start, r->n);
}

int devm_region_match(device*, void* res, void* match_data) {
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

// ---- Questions about the memory tree -----------------------------------------

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void* arg,
                          int (*func)(unsigned long, unsigned long, void*)) {
  resource_size_t start = static_cast<resource_size_t>(start_pfn) << PAGE_SHIFT;
  resource_size_t end = (static_cast<resource_size_t>(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
  int ret = -1;
  while (start < end) {
    resource* found = nullptr;
    resource_size_t s = 0, e = 0;
    read_lock(&resource_lock);
    for (resource* p = iomem_resource.child; p; p = p->sibling) {
      if (p->start > end) break;
      if (p->end < start) continue;
      if (p->flags != (IORESOURCE_MEM | IORESOURCE_BUSY) || strcmp(p->name, "System RAM")) continue;
      found = p;
      s = p->start > start ? p->start : start;
      e = p->end < end ? p->end : end;
      break;
    }
    read_unlock(&resource_lock);
    if (!found) break;
    unsigned long pfn = (static_cast<unsigned long>(s) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long end_pfn = (static_cast<unsigned long>(e) + 1) >> PAGE_SHIFT;
    if (end_pfn > pfn) ret = func(pfn, end_pfn - pfn, arg);
    if (ret) break;
    if (e == 0xffffffffu) break;
    start = e + 1;
  }
  return ret;
}

resource* next_resource(resource* p) {
  if (p->child) return p->child;
  while (!p->sibling && p->parent) p = p->parent;
  return p->sibling;
}

int iomem_is_exclusive(u64 addr) {
  if (!strict_iomem_checks) return 0;
  u64 page = addr & ~u64{PAGE_SIZE - 1};
  u64 page_end = page + PAGE_SIZE;
  int err = 0;
  read_lock(&resource_lock);
  for (resource* p = iomem_resource.child; p; p = next_resource(p)) {
    if (p->start >= page_end) break;
    if (p->end < page) continue;
    if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) {
      err = 1;
      break;
    }
  }
  read_unlock(&resource_lock);
  return err;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size) {
  resource_size_t last = addr + static_cast<resource_size_t>(size) - 1;
  int err = 0;
  read_lock(&resource_lock);
  for (resource* p = iomem_resource.child; p; p = next_resource(p)) {
    if (p->start > last || p->end < addr) continue;
    // Covering every page of the range is fine.
    if ((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) && (p->end >> PAGE_SHIFT) >= (last >> PAGE_SHIFT)) continue;
    if (p->flags & IORESOURCE_BUSY) continue;
    printk(KERN_WARNING "resource map sanity check conflict: 0x%llx 0x%llx 0x%llx 0x%llx %s\n",
           static_cast<unsigned long long>(addr), static_cast<unsigned long long>(last),
           static_cast<unsigned long long>(p->start), static_cast<unsigned long long>(p->end), p->name);
    err = -1;
    break;
  }
  read_unlock(&resource_lock);
  return err;
}

// ---- Start-up reservations ------------------------------------------------------

namespace {

void __reserve_region_with_split(resource* root, resource_size_t start, resource_size_t end, const char* name) {
  auto* res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_ATOMIC));
  if (!res) return;
  res->name = name;
  res->start = start;
  res->end = end;
  res->flags = IORESOURCE_BUSY;
  resource* next_res = nullptr;
  for (;;) {
    resource* conflict = __request_resource(root, res);
    if (!conflict) {
      if (!next_res) break;
      res = next_res;
      next_res = nullptr;
      continue;
    }
    // The conflict covers the rest: nothing left to claim.
    if (conflict->start <= res->start && conflict->end >= res->end) {
      kfree(res);
      WARN_ON(next_res);
      break;
    }
    if (conflict->start > res->start) {
      resource_size_t piece_end = res->end;
      res->end = conflict->start - 1;
      if (conflict->end < piece_end) {
        next_res = static_cast<resource*>(kzalloc(sizeof(resource), GFP_ATOMIC));
        if (!next_res) {
          kfree(res);
          break;
        }
        next_res->name = name;
        next_res->start = conflict->end + 1;
        next_res->end = piece_end;
        next_res->flags = IORESOURCE_BUSY;
      }
    } else {
      res->start = conflict->end + 1;
    }
  }
}

}  // namespace

void reserve_region_with_split(resource* root, resource_size_t start, resource_size_t end, const char* name) {
  write_lock(&resource_lock);
  if (root->start > start || root->end < end) {
    printk(KERN_ERR "resource: requested range [0x%llx-0x%llx] not in root %pr\n",
           static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), root);
    dump_stack();
    if (start > root->end || end < root->start) {
      write_unlock(&resource_lock);
      return;
    }
    if (end > root->end) end = root->end;
    if (start < root->start) start = root->start;
    printk(KERN_ERR "resource: fixing request to [0x%llx-0x%llx]\n", static_cast<unsigned long long>(start),
           static_cast<unsigned long long>(end));
  }
  __reserve_region_with_split(root, start, end, name);
  write_unlock(&resource_lock);
}

}  // namespace zelvo
