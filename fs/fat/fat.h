// The FAT file system's own records and the calls between its files: the
// volume (super.cpp, options.cpp), the FAT table (fatent.cpp), the chain
// cache and block mapping (cache.cpp), directories (dir.cpp), VFAT names
// (namei_vfat.cpp), inodes and files (inode.cpp, file.cpp) and times
// (misc.cpp).
#pragma once

#include <zelvo/buffer_head.h>
#include <zelvo/fs.h>
#include <zelvo/list.h>
#include <zelvo/msdos_fs.h>
#include <zelvo/mutex.h>
#include <zelvo/nls.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rwsem.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>
#include <zelvo/uidgid.h>

namespace zelvo {

struct export_operations;
struct dentry_operations;
struct seq_file;

// Error policies of "errors=".
inline constexpr u8 FAT_ERRORS_CONT = 1;
inline constexpr u8 FAT_ERRORS_PANIC = 2;
inline constexpr u8 FAT_ERRORS_RO = 3;

// Short-name rules: display in the low byte, creation in the high byte.
inline constexpr u16 VFAT_SFN_DISPLAY_LOWER = 0x0001;
inline constexpr u16 VFAT_SFN_DISPLAY_WIN95 = 0x0002;
inline constexpr u16 VFAT_SFN_DISPLAY_WINNT = 0x0004;
inline constexpr u16 VFAT_SFN_CREATE_WIN95 = 0x0100;
inline constexpr u16 VFAT_SFN_CREATE_WINNT = 0x0200;

struct fat_options {
  kuid_t fs_uid;
  kgid_t fs_gid;
  u16 fs_fmask;
  u16 fs_dmask;
  u16 codepage;
  int time_offset;
  char* iocharset;
  u16 shortname;
  u8 name_check;
  u8 errors;
  u16 allow_utime;
  u32 quiet : 1, showexec : 1, sys_immutable : 1, dotsOK : 1, isvfat : 1, utf8 : 1, unicode_xlate : 1,
      numtail : 1, flush : 1, nocase : 1, usefree : 1, tz_set : 1, rodir : 1, discard : 1, nfs : 1;
};

extern const char fat_default_iocharset[];

struct fat_ent_ops;

inline constexpr int FAT_HASH_BITS = 8;
inline constexpr int FAT_HASH_SIZE = 1 << FAT_HASH_BITS;

struct fat_volume {
  u16 sec_per_clus;
  u16 cluster_bits;
  u32 cluster_size;
  u8 fats;
  u8 fat_bits;
  u16 fat_start;
  u32 fat_length;
  u32 dir_start;
  u16 dir_entries;
  u32 data_start;
  u32 max_cluster;
  u32 root_cluster;
  u32 fsinfo_sector;
  mutex fat_lock;
  mutex s_lock;
  u32 prev_free;
  u32 free_clusters;
  u32 free_clus_valid;
  fat_options options;
  nls_table* nls_disk;
  nls_table* nls_io;
  const inode_operations* dir_ops;
  int dir_per_block;
  int dir_per_block_bits;
  int fatent_shift;
  const fat_ent_ops* fatent_ops;
  inode* fat_inode;
  inode* fsinfo_inode;
  ratelimit_state ratelimit;
  spinlock inode_hash_lock;
  hlist_head inode_hashtable[FAT_HASH_SIZE];
  spinlock dir_hash_lock;
  hlist_head dir_hashtable[FAT_HASH_SIZE];
  u32 dirty;
};

inline fat_volume* MSDOS_SB(const super_block* sb) { return static_cast<fat_volume*>(sb->s_fs_info); }

struct fat_inode_info {
  spinlock cache_lru_lock;
  list_head cache_lru;
  int nr_caches;
  u32 cache_valid_id;
  long long mmu_private;
  int i_start;
  int i_logstart;
  int i_attrs;
  long long i_pos;
  hlist_node i_fat_hash;
  hlist_node i_dir_hash;
  rw_semaphore truncate_lock;
  inode vfs_inode;
};

inline fat_inode_info* MSDOS_I(inode* i) { return container_of(i, fat_inode_info, vfs_inode); }

inline bool is_fat12(const fat_volume* v) { return v->fat_bits == 12; }
inline bool is_fat16(const fat_volume* v) { return v->fat_bits == 16; }
inline bool is_fat32(const fat_volume* v) { return v->fat_bits == 32; }

inline u64 fat_clus_to_blknr(const fat_volume* v, int clus) {
  return static_cast<u64>(clus - FAT_START_ENT) * v->sec_per_clus + v->data_start;
}
inline int fat_get_start(const fat_volume* v, const fat_dir_entry* de) {
  int start = de->start;
  if (is_fat32(v)) start |= de->starthi << 16;
  return start;
}
inline void fat_set_start(fat_dir_entry* de, int start) {
  de->start = static_cast<u16>(start);
  de->starthi = static_cast<u16>(start >> 16);
}
inline bool fat_valid_entry(const fat_volume* v, int entry) {
  return entry >= static_cast<int>(FAT_START_ENT) && static_cast<u32>(entry) < v->max_cluster;
}

// Byte order helpers for unaligned boot-sector fields.
inline u16 fat_get_le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline u32 fat_get_le32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}
inline void fat_put_le32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
  p[2] = static_cast<u8>(v >> 16);
  p[3] = static_cast<u8>(v >> 24);
}

inline constexpr u16 S_IRWXUGO = 0777;
inline constexpr u16 S_IRUGO = 0444;
inline constexpr u16 S_IWUGO = 0222;
inline constexpr u16 S_IXUGO = 0111;

bool is_free_entry(const fat_dir_entry* de);

// ---- Messages and errors (super.cpp) ----
void fat_msg(super_block* sb, const char* level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void __fat_fs_error(super_block* sb, int report, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define fat_fs_error(sb, ...) ::zelvo::__fat_fs_error(sb, 1, __VA_ARGS__)
#define fat_fs_error_ratelimit(sb, ...) \
  ::zelvo::__fat_fs_error(sb, ::zelvo::___ratelimit(&::zelvo::MSDOS_SB(sb)->ratelimit, __func__), __VA_ARGS__)
int fat_clusters_flush(super_block* sb);
void mark_fsinfo_dirty(super_block* sb);
int fat_fill_super(super_block* sb, void* data, int silent, int isvfat, void (*setup)(super_block*));
// The two slabs of inodes and chain-cache entries; exit destroys them once
// every inode is gone.
int init_fat_fs();
void exit_fat_fs();

// ---- Options (options.cpp) ----
int fat_parse_options(super_block* sb, char* options, int is_vfat, int silent, fat_options* opts);
int fat_show_options(seq_file* m, dentry* root);

// ---- FAT table (fatent.cpp) ----
struct fat_ent_cursor {
  int entry;
  union {
    u8* ent12_p[2];
    u16* ent16_p;
    u32* ent32_p;
  } u;
  int nr_bhs;
  buffer_head* bhs[2];
  inode* fat_inode;
};
inline void fatent_init(fat_ent_cursor* fe) {
  fe->nr_bhs = 0;
  fe->entry = 0;
  fe->u.ent32_p = nullptr;
  fe->fat_inode = nullptr;
}
inline void fatent_set_entry(fat_ent_cursor* fe, int entry) {
  fe->entry = entry;
  fe->u.ent32_p = nullptr;
}
inline void fatent_brelse(fat_ent_cursor* fe) {
  fe->u.ent32_p = nullptr;
  for (int i = 0; i < fe->nr_bhs; i++) brelse(fe->bhs[i]);
  fe->nr_bhs = 0;
  fe->bhs[0] = fe->bhs[1] = nullptr;
  fe->fat_inode = nullptr;
}
void fat_ent_access_init(super_block* sb);
int fat_ent_read(inode* inode, fat_ent_cursor* fatent, int entry);
int fat_ent_write(inode* inode, fat_ent_cursor* fatent, int new_value, int wait);
// Clusters one fat_alloc_clusters call takes at most: one FAT update, with
// one copy to the other FATs, links them all.
constexpr int FAT_ALLOC_BATCH = 16;
int fat_alloc_clusters(inode* inode, int* cluster, int nr_cluster);
int fat_free_clusters(inode* inode, int cluster);
int fat_count_free_clusters(super_block* sb);
int fat_sync_bhs(buffer_head** bhs, int nr_bhs);

// ---- Chain cache and mapping (cache.cpp) ----
int fat_cache_init();
void fat_cache_destroy();
void fat_cache_inval_inode(inode* inode);
int fat_get_cluster(inode* inode, int cluster, int* fclus, int* dclus);
int fat_bmap(inode* inode, u64 sector, u64* phys, unsigned long* mapped_blocks, int create);
int fat_get_block(inode* inode, u64 iblock, buffer_head* bh_result, int create);
// One page of a buffered write: gets the page locked with the blocks of
// [pos, pos + len) allocated (and buffers only where the page needs them),
// then commits what was copied. The allocated size must reach pos.
int fat_prepare_write(address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep);
int fat_commit_write(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg);
int fat_chain_add(inode* inode, int new_dclus, int nr_cluster);
void fat_cache_grow(inode* inode, int last_fclus, int last_dclus, int new_dclus);
// Clusters in the file's chain, as its block count says.
inline int fat_chain_clusters(inode* inode) {
  return static_cast<int>(inode->i_blocks >> (MSDOS_SB(inode->i_sb)->cluster_bits - 9));
}
// The write entry of regular files: clusters for an appending write are
// allocated ahead in batches (write_ahead.cpp).
ssize_t fat_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos);
extern const address_space_operations fat_aops;

// ---- Directories (dir.cpp) ----
struct fat_slot_pos {
  long long i_pos;
  s64 slot_off;
  int nr_slots;
  fat_dir_entry* de;
  buffer_head* bh;
};
int fat_get_dotdot_entry(inode* dir, buffer_head** bh, fat_dir_entry** de);
int fat_dir_empty(inode* dir);
int fat_subdirs(inode* dir);
int fat_scan(inode* dir, const u8* name, fat_slot_pos* sinfo);
int fat_search_long(inode* inode, const u8* name, int name_len, fat_slot_pos* sinfo);
int fat_add_entries(inode* dir, void* slots, int nr_slots, fat_slot_pos* sinfo);
int fat_remove_entries(inode* dir, fat_slot_pos* sinfo);
int fat_alloc_new_dir(inode* dir, timespec* ts);
extern const file_operations fat_dir_operations;
u8 fat_checksum(const u8* name);
int fat_uni_to_x8(super_block* sb, const wchar_t16* uni, u8* buf, int size);

// ---- Names (namei_vfat.cpp) ----
extern const inode_operations vfat_dir_inode_operations;
extern const dentry_operations vfat_dentry_ops;
extern const dentry_operations vfat_ci_dentry_ops;
// Registers "vfat" (with the character sets and the slabs it needs);
// exit unregisters it.
int init_vfat_fs();
void exit_vfat_fs();

// ---- Inodes and files (inode.cpp, file.cpp) ----
inode* fat_build_inode(super_block* sb, fat_dir_entry* de, s64 i_pos);
inode* fat_iget(super_block* sb, s64 i_pos);
// The head of the position hash (and the directory hash) for a key.
u32 fat_hash(s64 i_pos);
void fat_attach(inode* inode, s64 i_pos);
void fat_detach(inode* inode);
int fat_sync_inode(inode* inode);
int fat_write_inode(inode* inode, writeback_control* wbc);
inode* fat_alloc_inode(super_block* sb);
void fat_destroy_inode(inode* inode);
void fat_evict_inode(inode* inode);
int fat_fill_root_inode(inode* root);
int fat_calc_dir_size(inode* inode);
int fat_setattr(dentry* d, iattr* attr);
int fat_getattr(vfsmount* mnt, dentry* d, kstat* stat);
void fat_truncate_blocks(inode* inode, s64 offset);
int fat_flush_inodes(super_block* sb, inode* i1, inode* i2);
int fat_file_fsync(file* f, s64 start, s64 end, int datasync);
s32 fat_generic_ioctl(file* f, u32 cmd, u32 arg);
extern const file_operations fat_file_operations;
extern const inode_operations fat_file_inode_operations;
extern kmem_cache* fat_inode_cachep;
// ---- File handles (nfs.cpp) ----
extern const export_operations fat_export_ops;
u32 fat_make_attrs(inode* inode);
u16 fat_make_mode(fat_volume* v, u8 attrs, u16 mode);
int fat_inode_init_slab();
void fat_inode_destroy_slab();
inline bool fat_mode_can_hold_ro(inode* inode) {
  fat_volume* v = MSDOS_SB(inode->i_sb);
  u16 mask;
  if (S_ISDIR(inode->i_mode)) {
    if (!v->options.rodir) return false;
    mask = ~v->options.fs_dmask;
  } else {
    mask = ~v->options.fs_fmask;
  }
  return mask & 0222;
}

// ---- Times (misc.cpp) ----
void fat_time_fat2unix(fat_volume* v, timespec* ts, u16 time, u16 date, u8 time_cs);
void fat_time_unix2fat(fat_volume* v, const timespec* ts, u16* time, u16* date, u8* time_cs);
timespec fat_now_sec();

}  // namespace zelvo
