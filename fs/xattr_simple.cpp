// Serving attributes inside a file system: the dispatch of a super block's
// handlers by name prefix, and the in-memory attribute list for file
// systems that keep attributes only in memory.
#include <zelvo/capability.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/xattr.h>

namespace zelvo {

namespace {

// The first handler whose prefix starts *name, with *name moved past it.
const xattr_handler* xattr_resolve_name(const xattr_handler** handlers, const char** name) {
  if (!*name || !handlers) return nullptr;
  for (; *handlers; ++handlers) {
    const xattr_handler* h = *handlers;
    size_t n = strlen(h->prefix);
    if (strncmp(*name, h->prefix, n) == 0) {
      *name += n;
      return h;
    }
  }
  return nullptr;
}

const xattr_handler** handlers_of(dentry* d) { return d->d_sb->s_xattr; }

void simple_xattr_free(simple_xattr* x) {
  kfree(x->name);
  kfree(x);
}

}  // namespace

// ---- Handler dispatch ----------------------------------------------------------------

ssize_t generic_getxattr(dentry* d, const char* name, void* buffer, size_t size) {
  const xattr_handler* h = xattr_resolve_name(handlers_of(d), &name);
  if (!h) return -EOPNOTSUPP;
  return h->get(d, name, buffer, size, h->flags);
}

int generic_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags) {
  // A zero size stores an empty attribute rather than removing one.
  if (size == 0) value = "";
  const xattr_handler* h = xattr_resolve_name(handlers_of(d), &name);
  if (!h) return -EOPNOTSUPP;
  return h->set(d, name, value, size, flags, h->flags);
}

int generic_removexattr(dentry* d, const char* name) {
  const xattr_handler* h = xattr_resolve_name(handlers_of(d), &name);
  if (!h) return -EOPNOTSUPP;
  return h->set(d, name, nullptr, 0, XATTR_REPLACE, h->flags);
}

ssize_t generic_listxattr(dentry* d, char* buffer, size_t size) {
  const xattr_handler** handlers = handlers_of(d);
  if (!handlers) return 0;
  size_t total = 0;
  for (const xattr_handler** h = handlers; *h; ++h) {
    if (!(*h)->list) continue;
    if (!buffer) {
      total += (*h)->list(d, nullptr, 0, nullptr, 0, (*h)->flags);
      continue;
    }
    size_t n = (*h)->list(d, buffer + total, size - total, nullptr, 0, (*h)->flags);
    if (n > size - total) return -ERANGE;
    total += n;
  }
  return static_cast<ssize_t>(total);
}

// ---- In-memory list ---------------------------------------------------------------------

simple_xattr* simple_xattr_alloc(const void* value, size_t size) {
  size_t len = sizeof(simple_xattr) + size;
  if (len <= sizeof(simple_xattr)) len = sizeof(simple_xattr);  // size 0
  if (len < size) return nullptr;
  auto* x = static_cast<simple_xattr*>(kmalloc(len, GFP_KERNEL));
  if (!x) return nullptr;
  x->name = nullptr;
  x->size = size;
  if (size) memcpy(x->value, value, size);
  return x;
}

int simple_xattr_get(simple_xattrs* xattrs, const char* name, void* buffer, size_t size) {
  int ret = -ENODATA;
  spin_lock(&xattrs->lock);
  simple_xattr* x;
  list_for_each_entry(x, &xattrs->head, list) {
    if (strcmp(name, x->name)) continue;
    ret = static_cast<int>(x->size);
    if (buffer) {
      if (size < x->size) {
        ret = -ERANGE;
      } else {
        memcpy(buffer, x->value, x->size);
      }
    }
    break;
  }
  spin_unlock(&xattrs->lock);
  return ret;
}

namespace {

int __simple_xattr_set(simple_xattrs* xattrs, const char* name, const void* value, size_t size, int flags) {
  simple_xattr* fresh = nullptr;
  if (value) {
    fresh = simple_xattr_alloc(value, size);
    if (!fresh) return -ENOMEM;
    fresh->name = kstrdup(name, GFP_KERNEL);
    if (!fresh->name) {
      kfree(fresh);
      return -ENOMEM;
    }
  }
  int err = 0;
  simple_xattr* old = nullptr;
  spin_lock(&xattrs->lock);
  simple_xattr* x;
  list_for_each_entry(x, &xattrs->head, list) {
    if (strcmp(name, x->name) == 0) {
      old = x;
      break;
    }
  }
  if (old) {
    if (flags & XATTR_CREATE) {
      err = -EEXIST;
      old = nullptr;
    } else if (fresh) {
      // The new entry takes the old one's place.
      list_add(&fresh->list, &old->list);
      list_del(&old->list);
      fresh = nullptr;
    } else {
      list_del(&old->list);
    }
  } else if (flags & XATTR_REPLACE) {
    err = -ENODATA;
  } else if (fresh) {
    list_add(&fresh->list, &xattrs->head);
    fresh = nullptr;
  }
  spin_unlock(&xattrs->lock);
  if (old) simple_xattr_free(old);
  if (fresh) simple_xattr_free(fresh);
  return err;
}

}  // namespace

int simple_xattr_set(simple_xattrs* xattrs, const char* name, const void* value, size_t size, int flags) {
  if (size == 0) value = "";
  return __simple_xattr_set(xattrs, name, value, size, flags);
}

int simple_xattr_remove(simple_xattrs* xattrs, const char* name) {
  return __simple_xattr_set(xattrs, name, nullptr, 0, XATTR_REPLACE);
}

ssize_t simple_xattr_list(simple_xattrs* xattrs, char* buffer, size_t size) {
  bool trusted = capable(CAP_SYS_ADMIN);
  size_t used = 0;
  ssize_t ret = 0;
  spin_lock(&xattrs->lock);
  simple_xattr* x;
  list_for_each_entry(x, &xattrs->head, list) {
    if (!trusted && strncmp(x->name, XATTR_TRUSTED_PREFIX, strlen(XATTR_TRUSTED_PREFIX)) == 0) continue;
    size_t len = strlen(x->name) + 1;
    if (buffer) {
      if (size - used < len) {
        ret = -ERANGE;
        break;
      }
      memcpy(buffer + used, x->name, len);
    }
    used += len;
  }
  spin_unlock(&xattrs->lock);
  return ret ? ret : static_cast<ssize_t>(used);
}

void simple_xattr_list_add(simple_xattrs* xattrs, simple_xattr* entry) {
  spin_lock(&xattrs->lock);
  list_add(&entry->list, &xattrs->head);
  spin_unlock(&xattrs->lock);
}

void simple_xattrs_free(simple_xattrs* xattrs) {
  while (!list_empty(&xattrs->head)) {
    simple_xattr* x = list_entry(xattrs->head.next, simple_xattr, list);
    list_del(&x->list);
    simple_xattr_free(x);
  }
}

}  // namespace zelvo
