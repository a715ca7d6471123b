// Network file systems: their registration, each with a primary index
// under the root index, keyed by the file system's name and checked
// against its index-format version.
#include <zelvo/module.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "internal.h"

namespace zelvo {

list_head fscache_netfs_list = {&fscache_netfs_list, &fscache_netfs_list};

namespace {

const fscache_cookie_def fscache_fsdef_index_def = {.name = ".FS-Cache", .type = FSCACHE_COOKIE_TYPE_INDEX};

u16 fscache_fsdef_netfs_get_key(const void* data, void* buffer, u16 bufmax) {
  const auto* netfs = static_cast<const fscache_netfs*>(data);
  u16 len = static_cast<u16>(strlen(netfs->name));
  if (len > bufmax) return 0;
  memcpy(buffer, netfs->name, len);
  return len;
}

u16 fscache_fsdef_netfs_get_aux(const void* data, void* buffer, u16 bufmax) {
  const auto* netfs = static_cast<const fscache_netfs*>(data);
  if (bufmax < sizeof(netfs->version)) return 0;
  memcpy(buffer, &netfs->version, sizeof(netfs->version));
  return sizeof(netfs->version);
}

fscache_checkaux fscache_fsdef_netfs_check_aux(void* data, const void* stored, u16 len) {
  const auto* netfs = static_cast<const fscache_netfs*>(data);
  u32 version;
  if (len != sizeof(version)) return FSCACHE_CHECKAUX_OBSOLETE;
  memcpy(&version, stored, sizeof(version));
  return version == netfs->version ? FSCACHE_CHECKAUX_OKAY : FSCACHE_CHECKAUX_OBSOLETE;
}

}  // namespace

fscache_cookie fscache_fsdef_index = {
    .usage = {1},
    .n_children = {0},
    .lock = {},
    .stores_lock = {},
    .backing_objects = {},
    .def = &fscache_fsdef_index_def,
    .parent = nullptr,
    .netfs_data = nullptr,
    .stores = {},
    .flags = 0,
};

const fscache_cookie_def fscache_fsdef_netfs_def = {
    .name = "FSDEF.netfs",
    .type = FSCACHE_COOKIE_TYPE_INDEX,
    .get_key = fscache_fsdef_netfs_get_key,
    .get_aux = fscache_fsdef_netfs_get_aux,
    .check_aux = fscache_fsdef_netfs_check_aux,
};

int __fscache_register_netfs(fscache_netfs* netfs) {
  INIT_LIST_HEAD(&netfs->link);
  auto* cookie = static_cast<fscache_cookie*>(kmem_cache_zalloc(fscache_cookie_jar, GFP_KERNEL));
  if (!cookie) return -ENOMEM;
  fscache_cookie_init_once(cookie);
  atomic_set(&cookie->usage, 1);
  cookie->def = &fscache_fsdef_netfs_def;
  cookie->parent = &fscache_fsdef_index;
  cookie->netfs_data = netfs;
  INIT_RADIX_TREE(&cookie->stores, GFP_NOFS & ~__GFP_WAIT);
  atomic_inc(&fscache_fsdef_index.usage);
  atomic_inc(&fscache_fsdef_index.n_children);
  netfs->primary_index = cookie;

  down_write(&fscache_addremove_sem);
  fscache_netfs* other;
  list_for_each_entry(other, &fscache_netfs_list, link) {
    if (!strcmp(other->name, netfs->name)) {
      up_write(&fscache_addremove_sem);
      atomic_dec_return(&fscache_fsdef_index.n_children);
      atomic_dec_return(&fscache_fsdef_index.usage);
      cookie->parent = nullptr;
      kmem_cache_free(fscache_cookie_jar, cookie);
      netfs->primary_index = nullptr;
      return -EEXIST;
    }
  }
  list_add(&netfs->link, &fscache_netfs_list);
  up_write(&fscache_addremove_sem);
  printk(KERN_NOTICE "FS-Cache: Netfs '%s' registered for caching\n", netfs->name);
  return 0;
}

void __fscache_unregister_netfs(fscache_netfs* netfs) {
  down_write(&fscache_addremove_sem);
  list_del(&netfs->link);
  __fscache_relinquish_cookie(netfs->primary_index, 0);
  up_write(&fscache_addremove_sem);
  printk(KERN_NOTICE "FS-Cache: Netfs '%s' unregistered from caching\n", netfs->name);
}

EXPORT_SYMBOL(__fscache_register_netfs);
EXPORT_SYMBOL(__fscache_unregister_netfs);

}  // namespace zelvo
