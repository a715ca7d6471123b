// Supplementary group lists: allocation, the sorted list and its search,
// and the bodies of getgroups and setgroups.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/user_namespace.h>

namespace zelvo {

const int ngroups_max = NGROUPS_MAX;

group_info init_groups = {.usage = {2}, .ngroups = 0, .nblocks = 0, .small_block = {}, .blocks = {init_groups.small_block}};

namespace {

static_assert(NGROUPS_PER_BLOCK * sizeof(kgid_t) == PAGE_SIZE);

void free_blocks(group_info* gi, int count) {
  for (int i = 0; i < count; ++i) free_pages(reinterpret_cast<unsigned long>(gi->blocks[i]), 0);
}

// Shell sort with strides 1, 4, 13, 40, ... in unsigned gid order.
void groups_sort(group_info* gi) {
  int n = gi->ngroups;
  int stride = 1;
  while (stride < n) stride = 3 * stride + 1;
  stride /= 3;
  while (stride) {
    int max = n - stride;
    for (int base = 0; base < max; ++base) {
      int left = base;
      int right = left + stride;
      kgid_t tmp = GROUP_AT(gi, right);
      while (left >= 0 && gid_gt(GROUP_AT(gi, left), tmp)) {
        GROUP_AT(gi, right) = GROUP_AT(gi, left);
        right = left;
        left -= stride;
      }
      GROUP_AT(gi, right) = tmp;
    }
    stride /= 3;
  }
}

}  // namespace

group_info* groups_alloc(int gidsetsize) {
  int nblocks = (gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
  if (nblocks < 1) nblocks = 1;  // the inline block
  auto* gi = static_cast<group_info*>(kmalloc(sizeof(group_info) + sizeof(kgid_t*) * (nblocks - 1), GFP_USER));
  if (!gi) return nullptr;
  gi->ngroups = gidsetsize;
  gi->nblocks = nblocks;
  atomic_set(&gi->usage, 1);
  if (gidsetsize <= NGROUPS_SMALL) {
    gi->blocks[0] = gi->small_block;
    return gi;
  }
  for (int i = 0; i < nblocks; ++i) {
    auto* b = reinterpret_cast<kgid_t*>(__get_free_page(GFP_USER));
    if (!b) {
      free_blocks(gi, i);
      kfree(gi);
      return nullptr;
    }
    gi->blocks[i] = b;
  }
  return gi;
}

void groups_free(group_info* gi) {
  if (gi->blocks[0] != gi->small_block) free_blocks(gi, gi->nblocks);
  kfree(gi);
}

int groups_search(const group_info* gi, kgid_t gid) {
  if (!gi) return 0;
  int left = 0;
  int right = gi->ngroups;
  auto* list = const_cast<group_info*>(gi);
  while (left < right) {
    int mid = (left + right) / 2;
    kgid_t g = GROUP_AT(list, mid);
    if (gid_gt(gid, g)) left = mid + 1;
    else if (gid_lt(gid, g)) right = mid;
    else return 1;
  }
  return 0;
}

int set_groups(cred* nw, group_info* gi) {
  put_group_info(nw->group_info);
  groups_sort(gi);
  get_group_info(gi);
  nw->group_info = gi;
  return 0;
}

int set_current_groups(group_info* gi) {
  cred* nw = prepare_creds();
  if (!nw) return -ENOMEM;
  set_groups(nw, gi);
  return commit_creds(nw);
}

bool in_group_p(kgid_t gid) {
  const cred* c = current_cred();
  return gid_eq(gid, c->fsgid) || groups_search(c->group_info, gid);
}

bool in_egroup_p(kgid_t gid) {
  const cred* c = current_cred();
  return gid_eq(gid, c->egid) || groups_search(c->group_info, gid);
}

s32 sys_getgroups(s32 gidsetsize, u32 grouplist) {
  if (gidsetsize < 0) return -EINVAL;
  group_info* gi = current_cred()->group_info;
  s32 n = gi->ngroups;
  if (gidsetsize == 0) return n;
  if (gidsetsize < n) return -EINVAL;
  user_namespace* ns = current_user_ns();
  for (s32 i = 0; i < n; ++i)
    if (put_user(from_kgid_munged(ns, GROUP_AT(gi, i)), grouplist + 4 * static_cast<u32>(i))) return -EFAULT;
  return n;
}

s32 sys_setgroups(s32 gidsetsize, u32 grouplist) {
  if (!nsown_capable(CAP_SETGID)) return -EPERM;
  if (static_cast<u32>(gidsetsize) > NGROUPS_MAX) return -EINVAL;
  group_info* gi = groups_alloc(gidsetsize);
  if (!gi) return -ENOMEM;
  user_namespace* ns = current_user_ns();
  for (s32 i = 0; i < gidsetsize; ++i) {
    u32 value;
    s32 err = get_user(value, grouplist + 4 * static_cast<u32>(i)) ? -EFAULT : 0;
    kgid_t gid = make_kgid(ns, value);
    if (!err && !gid_valid(gid)) err = -EINVAL;
    if (err) {
      put_group_info(gi);
      return err;
    }
    GROUP_AT(gi, i) = gid;
  }
  s32 ret = set_current_groups(gi);
  put_group_info(gi);
  return ret;
}

}  // namespace zelvo
