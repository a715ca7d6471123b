// The extent status cache: a red-black tree of non-overlapping ranges per
// inode, merged on insertion and split on removal, with a per-volume LRU
// list of inodes that the shrinker walks to reclaim entries not delayed.
#include "extents_status.h"

#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

#include "ext4.h"

namespace zelvo {

namespace {

kmem_cache* ext4_es_cachep;

ext4_extent_status* rb_to_es(rb_node* n) { return n ? rb_entry(n, ext4_extent_status, rb_node) : nullptr; }
u32 es_end(const ext4_extent_status* es) { return es->es_lblock + es->es_len - 1; }
bool es_has_blocks(const ext4_extent_status* es) { return ext4_es_is_written(es) || ext4_es_is_unwritten(es); }
ext4_extent_status* es_next(ext4_extent_status* es) { return rb_to_es(rb_next(&es->rb_node)); }

// The hint is read under the tree's lock held for reading while the
// delayed search stores it under the same lock: a single word, atomic.
ext4_extent_status* recent(ext4_es_tree* tree) { return __atomic_load_n(&tree->es_recent, __ATOMIC_RELAXED); }
void set_recent(ext4_es_tree* tree, ext4_extent_status* es) { __atomic_store_n(&tree->es_recent, es, __ATOMIC_RELAXED); }

// The entry containing lblk; else the next entry after it, or none.
ext4_extent_status* __es_tree_search(rb_root* root, u32 lblk) {
  rb_node* node = root->rb_node;
  ext4_extent_status* es = nullptr;
  while (node) {
    es = rb_to_es(node);
    if (lblk < es->es_lblock) node = node->rb_left;
    else if (lblk > es_end(es)) node = node->rb_right;
    else return es;
  }
  if (es && lblk < es->es_lblock) return es;
  if (es && lblk > es_end(es)) return es_next(es);
  return nullptr;
}

// Entries not delayed are a cache and are counted per inode and volume,
// for the shrinker.
void count_entry(inode* inode, const ext4_extent_status* es, int delta) {
  if (ext4_es_is_delayed(es)) return;
  EXT4_I(inode)->i_extent_status_count += delta;
  percpu_counter_add(&EXT4_SB(inode->i_sb)->s_extent_status_count, delta);
}

ext4_extent_status* ext4_es_alloc_extent(inode* inode, const ext4_extent_status* from) {
  // Under the tree's spinlock: no sleeping.
  auto* es = static_cast<ext4_extent_status*>(kmem_cache_alloc(ext4_es_cachep, GFP_ATOMIC));
  if (!es) return nullptr;
  es->es_lblock = from->es_lblock;
  es->es_len = from->es_len;
  es->es_pblock = from->es_pblock;
  count_entry(inode, es, 1);
  return es;
}

void ext4_es_free_extent(inode* inode, ext4_extent_status* es) {
  count_entry(inode, es, -1);
  kmem_cache_free(ext4_es_cachep, es);
}

void erase_and_free(inode* inode, ext4_extent_status* es) {
  ext4_es_tree* tree = &EXT4_I(inode)->i_extent_status_tree;
  rb_erase(&es->rb_node, &tree->root);
  ext4_es_free_extent(inode, es);
}

// Whether b can be folded into a, which lies just before it. Entries with
// blocks must also be physically contiguous, even when they carry the
// delayed bit: a merge would otherwise map b's blocks to the wrong place.
bool ext4_es_can_be_merged(const ext4_extent_status* a, const ext4_extent_status* b) {
  if (ext4_es_status(a) != ext4_es_status(b)) return false;
  if (static_cast<u64>(a->es_len) + b->es_len > 0xFFFFFFFFu) return false;
  if (static_cast<u64>(a->es_lblock) + a->es_len != b->es_lblock) return false;
  if (es_has_blocks(a)) return ext4_es_pblock(a) + a->es_len == ext4_es_pblock(b);
  return ext4_es_is_hole(a) || ext4_es_is_delayed(a);
}

ext4_extent_status* ext4_es_try_to_merge_left(inode* inode, ext4_extent_status* es) {
  ext4_extent_status* prev = rb_to_es(rb_prev(&es->rb_node));
  if (!prev || !ext4_es_can_be_merged(prev, es)) return es;
  prev->es_len += es->es_len;
  erase_and_free(inode, es);
  return prev;
}

ext4_extent_status* ext4_es_try_to_merge_right(inode* inode, ext4_extent_status* es) {
  ext4_extent_status* next = es_next(es);
  if (!next || !ext4_es_can_be_merged(es, next)) return es;
  es->es_len += next->es_len;
  erase_and_free(inode, next);
  return es;
}

// Links newes into the tree, merging it into a neighbour where it can.
// The range must be free in the tree.
int __es_insert_extent(inode* inode, const ext4_extent_status* newes) {
  ext4_es_tree* tree = &EXT4_I(inode)->i_extent_status_tree;
  rb_node** p = &tree->root.rb_node;
  rb_node* parent = nullptr;
  ext4_extent_status* es;
  while (*p) {
    parent = *p;
    es = rb_to_es(parent);
    if (newes->es_lblock < es->es_lblock) {
      if (ext4_es_can_be_merged(newes, es)) {
        es->es_lblock = newes->es_lblock;
        es->es_len += newes->es_len;
        if (es_has_blocks(es)) ext4_es_store_pblock(es, ext4_es_pblock(newes));
        es = ext4_es_try_to_merge_left(inode, es);
        set_recent(tree, es);
        return 0;
      }
      p = &parent->rb_left;
    } else if (newes->es_lblock > es_end(es)) {
      if (ext4_es_can_be_merged(es, newes)) {
        es->es_len += newes->es_len;
        es = ext4_es_try_to_merge_right(inode, es);
        set_recent(tree, es);
        return 0;
      }
      p = &parent->rb_right;
    } else {
      // The caller removed the range first.
      WARN_ON(true);
      return -EINVAL;
    }
  }
  es = ext4_es_alloc_extent(inode, newes);
  if (!es) return -ENOMEM;
  rb_link_node(&es->rb_node, parent, p);
  rb_insert_color(&es->rb_node, &tree->root);
  set_recent(tree, es);
  return 0;
}

// Cuts the first n blocks off es; entries with blocks keep their mapping.
void es_cut_head(ext4_extent_status* es, u32 n) {
  es->es_lblock += n;
  es->es_len -= n;
  if (es_has_blocks(es)) ext4_es_store_pblock(es, ext4_es_pblock(es) + n);
}

// Forgets [lblk, end]. Splitting an entry around the range needs a second
// entry; when that cannot be had the entry stays as it was.
int __es_remove_extent(inode* inode, u32 lblk, u32 end) {
  ext4_es_tree* tree = &EXT4_I(inode)->i_extent_status_tree;
  ext4_extent_status* es = __es_tree_search(&tree->root, lblk);
  if (!es || es->es_lblock > end) return 0;
  set_recent(tree, nullptr);
  ext4_extent_status orig = *es;
  u32 len1 = lblk > es->es_lblock ? lblk - es->es_lblock : 0;
  u32 len2 = es_end(es) > end ? es_end(es) - end : 0;
  if (len1) es->es_len = len1;
  if (len2) {
    if (len1) {
      ext4_extent_status tail = orig;
      es_cut_head(&tail, orig.es_len - len2);
      int err = __es_insert_extent(inode, &tail);
      if (err) {
        es->es_lblock = orig.es_lblock;
        es->es_len = orig.es_len;
        return err;
      }
    } else {
      es_cut_head(es, orig.es_len - len2);
    }
    return 0;
  }
  if (len1) es = es_next(es);
  while (es && es_end(es) <= end) {
    ext4_extent_status* next = es_next(es);
    erase_and_free(inode, es);
    es = next;
  }
  if (es && es->es_lblock <= end) es_cut_head(es, end + 1 - es->es_lblock);
  return 0;
}

void copy_entry(ext4_extent_status* to, const ext4_extent_status* from) {
  to->es_lblock = from ? from->es_lblock : 0;
  to->es_len = from ? from->es_len : 0;
  to->es_pblock = from ? from->es_pblock : 0;
}

bool covers(const ext4_extent_status* es, u32 lblk) { return es && es->es_lblock <= lblk && lblk <= es_end(es); }

// Frees up to n entries of the inode that are not delayed; the count freed.
u32 __es_try_to_reclaim_extents(inode* inode, u32 n) {
  ext4_es_tree* tree = &EXT4_I(inode)->i_extent_status_tree;
  u32 freed = 0;
  ext4_extent_status* es = rb_to_es(rb_first(&tree->root));
  while (es && freed < n) {
    ext4_extent_status* next = es_next(es);
    if (!ext4_es_is_delayed(es)) {
      erase_and_free(inode, es);
      ++freed;
    }
    es = next;
  }
  set_recent(tree, nullptr);
  return freed;
}

}  // namespace

int ext4_init_es() {
  if (ext4_es_cachep) return 0;
  ext4_es_cachep = kmem_cache_create("ext4_extent_status", sizeof(ext4_extent_status), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  return ext4_es_cachep ? 0 : -ENOMEM;
}

void ext4_exit_es() {
  if (ext4_es_cachep) kmem_cache_destroy(ext4_es_cachep);
  ext4_es_cachep = nullptr;
}

void ext4_es_init_tree(ext4_es_tree* tree) {
  tree->root.rb_node = nullptr;
  tree->es_recent = nullptr;
}

int ext4_es_insert_extent(inode* inode, u32 lblk, u32 len, u64 pblk, u64 status) {
  if (!len) return 0;
  // A range running past the last logical block cannot be stored.
  if (lblk + len - 1 < lblk) return -EINVAL;
  ext4_extent_status newes;
  newes.es_lblock = lblk;
  newes.es_len = len;
  newes.es_pblock = (pblk & es_pblock_mask) | (status & es_status_mask);
  ext4_incore_inode* ei = EXT4_I(inode);
  write_lock(&ei->i_extent_status_lock);
  int err = __es_remove_extent(inode, lblk, lblk + len - 1);
  if (!err) err = __es_insert_extent(inode, &newes);
  write_unlock(&ei->i_extent_status_lock);
  ext4_es_lru_add(inode);
  return err;
}

int ext4_es_remove_extent(inode* inode, u32 lblk, u32 len) {
  if (!len) return 0;
  u32 end = lblk + len - 1 < lblk ? 0xFFFFFFFFu : lblk + len - 1;
  ext4_incore_inode* ei = EXT4_I(inode);
  write_lock(&ei->i_extent_status_lock);
  int err = __es_remove_extent(inode, lblk, end);
  write_unlock(&ei->i_extent_status_lock);
  return err;
}

int ext4_es_lookup_extent(inode* inode, u32 lblk, ext4_extent_status* es) {
  ext4_incore_inode* ei = EXT4_I(inode);
  ext4_es_tree* tree = &ei->i_extent_status_tree;
  read_lock(&ei->i_extent_status_lock);
  ext4_extent_status* found = recent(tree);
  if (!covers(found, lblk)) {
    found = __es_tree_search(&tree->root, lblk);
    if (!covers(found, lblk)) found = nullptr;
  }
  copy_entry(es, found);
  read_unlock(&ei->i_extent_status_lock);
  ext4_es_lru_add(inode);
  return found ? 1 : 0;
}

void ext4_es_find_delayed_extent(inode* inode, u32 lblk, ext4_extent_status* es) {
  ext4_incore_inode* ei = EXT4_I(inode);
  ext4_es_tree* tree = &ei->i_extent_status_tree;
  read_lock(&ei->i_extent_status_lock);
  ext4_extent_status* found = recent(tree);
  if (!covers(found, lblk)) found = __es_tree_search(&tree->root, lblk);
  while (found && !ext4_es_is_delayed(found)) found = es_next(found);
  copy_entry(es, found);
  if (found) set_recent(tree, found);
  read_unlock(&ei->i_extent_status_lock);
  ext4_es_lru_add(inode);
}

int ext4_es_zeroout(inode* inode, const u8* extent) {
  // The length field above 32768 marks an unwritten extent.
  u32 len = ext4_le16(extent + 4);
  if (len > 32768) len -= 32768;
  u64 start = ext4_le32(extent + 8) | static_cast<u64>(ext4_le16(extent + 6)) << 32;
  return ext4_es_insert_extent(inode, ext4_le32(extent), len, start, es_status_written);
}

void ext4_es_lru_add(inode* inode) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  spin_lock(&sbi->s_extent_status_lru_lock);
  list_move_tail(&EXT4_I(inode)->i_extent_status_lru_link, &sbi->s_extent_status_lru);
  spin_unlock(&sbi->s_extent_status_lru_lock);
}

void ext4_es_lru_del(inode* inode) {
  ext4_sb_info* sbi = EXT4_SB(inode->i_sb);
  spin_lock(&sbi->s_extent_status_lru_lock);
  list_del_init(&EXT4_I(inode)->i_extent_status_lru_link);
  spin_unlock(&sbi->s_extent_status_lru_lock);
}

void ext4_es_register_shrinker(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  INIT_LIST_HEAD(&sbi->s_extent_status_lru);
  spin_lock_init(&sbi->s_extent_status_lru_lock);
  sbi->s_extent_status_shrinker.shrink = ext4_es_shrink;
  sbi->s_extent_status_shrinker.seeks = DEFAULT_SEEKS;
  sbi->s_extent_status_shrinker.batch = 0;
  register_shrinker(&sbi->s_extent_status_shrinker);
}

void ext4_es_unregister_shrinker(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  // A mount that failed early never registered it.
  if (!sbi->s_extent_status_shrinker.shrink) return;
  unregister_shrinker(&sbi->s_extent_status_shrinker);
  sbi->s_extent_status_shrinker.shrink = nullptr;
}

int ext4_es_shrink(shrinker* s, shrink_control* sc) {
  ext4_sb_info* sbi = container_of(s, ext4_sb_info, s_extent_status_shrinker);
  unsigned long n = sc->nr_to_scan;
  if (n) {
    // Least recently used inodes first; those scanned go back at the most
    // recent end in the order they were scanned.
    list_head scanned;
    INIT_LIST_HEAD(&scanned);
    spin_lock(&sbi->s_extent_status_lru_lock);
    while (n && !list_empty(&sbi->s_extent_status_lru)) {
      ext4_incore_inode* ei = list_first_entry(&sbi->s_extent_status_lru, ext4_incore_inode, i_extent_status_lru_link);
      list_move_tail(&ei->i_extent_status_lru_link, &scanned);
      read_lock(&ei->i_extent_status_lock);
      bool any = ei->i_extent_status_count != 0;
      read_unlock(&ei->i_extent_status_lock);
      if (!any) continue;
      write_lock(&ei->i_extent_status_lock);
      n -= __es_try_to_reclaim_extents(&ei->vfs_inode, n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(n));
      write_unlock(&ei->i_extent_status_lock);
    }
    while (!list_empty(&scanned)) list_move_tail(scanned.next, &sbi->s_extent_status_lru);
    spin_unlock(&sbi->s_extent_status_lru_lock);
  }
  // Summed, not read: on two CPUs the sum is cheap, and the per-CPU
  // deltas a plain read misses would hide a small cache entirely.
  s64 count = percpu_counter_sum_positive(&sbi->s_extent_status_count);
  return count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count);
}

}  // namespace zelvo
