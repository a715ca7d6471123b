// The system zone: the block ranges of the volume's own metadata
// (superblock copies with their descriptor blocks, bitmaps, inode tables),
// kept in a tree of merged ranges when the volume is mounted with
// "block_validity". Block numbers read from block maps and extent trees
// are checked against it, so that a damaged map can never make ext4
// write over its own metadata.
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/rbtree.h>
#include <zelvo/slab.h>

#include "mballoc.h"
#include "resize.h"

namespace zelvo {

namespace {

struct ext4_system_zone {
  rb_node node;
  u64 start_blk;
  u32 count;
};

kmem_cache* ext4_system_zone_cachep;

ext4_system_zone* zone_of(rb_node* n) { return rb_entry(n, ext4_system_zone, node); }
u64 zone_end(const ext4_system_zone* z) { return z->start_blk + z->count; }

void remove_zone(ext4_sb_info* sbi, ext4_system_zone* z) {
  rb_erase(&z->node, &sbi->s_system_zone_tree);
  kmem_cache_free(ext4_system_zone_cachep, z);
}

}  // namespace

int ext4_init_system_zone() {
  if (ext4_system_zone_cachep) return 0;
  ext4_system_zone_cachep = kmem_cache_create("ext4_system_zone", sizeof(ext4_system_zone), 0, 0, nullptr);
  return ext4_system_zone_cachep ? 0 : -ENOMEM;
}

void ext4_exit_system_zone() {
  if (ext4_system_zone_cachep) kmem_cache_destroy(ext4_system_zone_cachep);
  ext4_system_zone_cachep = nullptr;
}

// Adds blocks [start, start+count), merging with ranges it touches exactly.
int add_system_zone(ext4_sb_info* sbi, u64 start, u32 count) {
  rb_node** link = &sbi->s_system_zone_tree.rb_node;
  rb_node* parent = nullptr;
  ext4_system_zone* entry = nullptr;
  while (*link) {
    parent = *link;
    ext4_system_zone* z = zone_of(parent);
    if (start < z->start_blk) {
      link = &parent->rb_left;
    } else if (start >= zone_end(z)) {
      link = &parent->rb_right;
    } else {
      if (start + count > zone_end(z)) z->count = static_cast<u32>(start + count - z->start_blk);
      entry = z;
      break;
    }
  }
  if (!entry) {
    entry = static_cast<ext4_system_zone*>(kmem_cache_alloc(ext4_system_zone_cachep, GFP_KERNEL));
    if (!entry) return -ENOMEM;
    entry->start_blk = start;
    entry->count = count;
    rb_link_node(&entry->node, parent, link);
    rb_insert_color(&entry->node, &sbi->s_system_zone_tree);
  }
  if (rb_node* prev = rb_prev(&entry->node)) {
    ext4_system_zone* p = zone_of(prev);
    if (zone_end(p) == entry->start_blk) {
      entry->start_blk = p->start_blk;
      entry->count += p->count;
      remove_zone(sbi, p);
    }
  }
  if (rb_node* next = rb_next(&entry->node)) {
    ext4_system_zone* n = zone_of(next);
    if (zone_end(entry) == n->start_blk) {
      entry->count += n->count;
      remove_zone(sbi, n);
    }
  }
  return 0;
}

void ext4_release_system_zone(super_block* sb) {
  rb_free_all(&EXT4_SB(sb)->s_system_zone_tree,
              [](rb_node* n) { kmem_cache_free(ext4_system_zone_cachep, zone_of(n)); });
}

int ext4_setup_system_zone(super_block* sb) {
  ext4_sb_info* sbi = EXT4_SB(sb);
  if (!(sbi->s_mount_opt & mount_opt_block_validity)) {
    if (!RB_EMPTY_ROOT(&sbi->s_system_zone_tree)) ext4_release_system_zone(sb);
    return 0;
  }
  if (!RB_EMPTY_ROOT(&sbi->s_system_zone_tree)) return 0;
  u32 flex = 1;
  if (ext4_has_incompat(sb, incompat_flex_bg)) {
    u32 log = sbi->s_disk_super[s_flex_group_size_log];
    if (log < 31) flex = 1u << log;
  }
  for (u32 g = 0; g < sbi->s_groups_count; ++g) {
    if (ext4_bg_has_super(sbi, g) && (g < 5 || g % flex == 0))
      add_system_zone(sbi, ext4_group_first_block(sb, g), 1 + ext4_bg_num_gdb(sb, g));
    const u8* gd = ext4_get_group_desc(sb, g, nullptr);
    if (!gd) continue;
    int err = add_system_zone(sbi, ext4_block_bitmap(sb, gd), 1);
    if (!err) err = add_system_zone(sbi, ext4_inode_bitmap(sb, gd), 1);
    if (!err) err = add_system_zone(sbi, ext4_inode_table(sb, gd), sbi->s_itable_blocks_per_group);
    if (err) return err;
  }
  return 0;
}

bool ext4_block_in_volume(const ext4_sb_info* sbi, u64 start, u32 count) {
  if (!count || start <= sbi->s_first_data_block) return false;
  return start + count >= start && start + count <= ext4_blocks_count(sbi);
}

bool ext4_data_block_valid(ext4_sb_info* sbi, u64 start, u32 count) {
  if (!ext4_block_in_volume(sbi, start, count)) return false;
  rb_node* n = sbi->s_system_zone_tree.rb_node;
  while (n) {
    ext4_system_zone* z = zone_of(n);
    if (start + count - 1 < z->start_blk) n = n->rb_left;
    else if (start >= zone_end(z)) n = n->rb_right;
    else return false;
  }
  return true;
}

}  // namespace zelvo
