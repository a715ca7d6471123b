// The memory shrinker: frees clean index nodes of the mounted volumes that
// have not been used for a while (oldest first), which the next lookups
// read from flash again.
#include <zelvo/timekeeping.h>

#include "ubifs.h"

namespace zelvo {

shrinker ubifs_shrinker_info = {.shrink = ubifs_shrinker, .seeks = 2, .batch = 0, .list = {}, .nr_in_batch = 0};

namespace {

constexpr u32 OLD_ZNODE_AGE = 20;
constexpr u32 YOUNG_ZNODE_AGE = 5;

int shrinker_run_no;

u32 age_of(const znode* zn, u32 now) { return now > zn->time ? now - zn->time : zn->time - now; }

bool freeable(const znode* zn, u32 now, u32 age) {
  return !(zn->flags & (DIRTY_ZNODE | COW_ZNODE)) && !zn->cnext && age_of(zn, now) >= age;
}

// Frees old clean subtrees below and including *slot (a branch's child, or
// the root), nodes nearer the root first; the number freed.
long shrink_subtree(ubifs_info* c, znode** slot, u32 now, u32 age, long wanted, bool* contention) {
  znode* zn = *slot;
  if (zn->cnext) *contention = true;
  if (freeable(zn, now, age)) {
    *slot = nullptr;
    return ubifs_destroy_tnc_subtree(zn);
  }
  long freed = 0;
  if (zn->level == 0) return 0;
  for (int i = 0; i < zn->child_cnt && freed < wanted; i++)
    if (zn->zbranch[i].child) freed += shrink_subtree(c, &zn->zbranch[i].child, now, age, wanted - freed, contention);
  return freed;
}

// One pass over the volumes; the number of index nodes freed.
long shrink_tnc_trees(long nr, u32 age, bool* contention) {
  long freed = 0;
  int run_no = ++shrinker_run_no;
  if (!run_no) run_no = ++shrinker_run_no;
  spin_lock(&ubifs_infos_lock);
  while (!list_empty(&ubifs_infos)) {
    ubifs_info* c = list_entry(ubifs_infos.next, ubifs_info, infos_list);
    if (c->shrinker_run_no == run_no) break;  // every volume visited
    if (!mutex_trylock(&c->umount_mutex)) {
      // An unmount is freeing this volume's memory.
      *contention = true;
      list_move_tail(&c->infos_list, &ubifs_infos);
      c->shrinker_run_no = run_no;
      continue;
    }
    if (!mutex_trylock(&c->tnc_mutex)) {
      mutex_unlock(&c->umount_mutex);
      *contention = true;
      list_move_tail(&c->infos_list, &ubifs_infos);
      c->shrinker_run_no = run_no;
      continue;
    }
    c->shrinker_run_no = run_no;
    spin_unlock(&ubifs_infos_lock);
    long n = 0;
    if (c->zroot.child && c->clean_zn_cnt > 0)
      n = shrink_subtree(c, &c->zroot.child, get_seconds(), age, nr - freed, contention);
    c->clean_zn_cnt -= n;
    ubifs_assert(c->clean_zn_cnt >= 0);
    __atomic_sub_fetch(&ubifs_clean_zn_cnt, n, __ATOMIC_RELAXED);
    freed += n;
    mutex_unlock(&c->tnc_mutex);
    spin_lock(&ubifs_infos_lock);
    list_move_tail(&c->infos_list, &ubifs_infos);
    mutex_unlock(&c->umount_mutex);
    if (freed >= nr) break;
  }
  spin_unlock(&ubifs_infos_lock);
  return freed;
}

}  // namespace

int ubifs_shrinker(shrinker*, shrink_control* sc) {
  long nr = static_cast<long>(sc->nr_to_scan);
  long clean_zn_cnt = __atomic_load_n(&ubifs_clean_zn_cnt, __ATOMIC_RELAXED);
  if (nr == 0) return clean_zn_cnt >= 0 ? static_cast<int>(clean_zn_cnt) : 1;
  if (!clean_zn_cnt) {
    // Only a commit makes dirty index nodes clean, and read-only volumes
    // have none: nothing to do unless an unmount is under way.
    bool busy = false;
    spin_lock(&ubifs_infos_lock);
    ubifs_info* c;
    list_for_each_entry(c, &ubifs_infos, infos_list) {
      if (!mutex_trylock(&c->umount_mutex)) {
        busy = true;
        break;
      }
      mutex_unlock(&c->umount_mutex);
    }
    spin_unlock(&ubifs_infos_lock);
    return busy ? -1 : 0;
  }
  bool contention = false;
  long freed = shrink_tnc_trees(nr, OLD_ZNODE_AGE, &contention);
  if (freed < nr) freed += shrink_tnc_trees(nr - freed, YOUNG_ZNODE_AGE, &contention);
  if (freed < nr) freed += shrink_tnc_trees(nr - freed, 0, &contention);
  if (!freed && contention) return -1;
  return static_cast<int>(freed);
}

}  // namespace zelvo
