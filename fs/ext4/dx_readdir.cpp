// Reading a hashed directory in hash order. The names of one index range
// at a time are copied into a tree of the open file, ordered by their hash
// pair, and handed out from there; the file position is the hash pair of
// the next name to deliver, so it stays valid while names come and go. A
// position moved by a seek or a directory changed since the last call
// throws the tree away and collects again from the pair where reading
// stands.
#include "ext4.h"

#include <zelvo/printk.h>
#include <zelvo/rbtree.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

// One collected name; names of the same hash pair hang off one tree node
// through next. The name follows the record, zero-terminated.
struct fname {
  u32 hash;
  u32 minor_hash;
  rb_node rb_hash;
  fname* next;
  u32 inode;
  u8 name_len;
  u8 file_type;
  char* name() { return reinterpret_cast<char*>(this + 1); }
};

struct htree_dir_info {
  rb_root tree;
  rb_node* curr_node;
  fname* extra_fname;  // a chain member the caller refused: delivered first
  s64 last_pos;
  u32 curr_hash;
  u32 curr_minor_hash;
  u32 next_hash;
};

namespace {

// Positions of 64 bits (major hash without its zero bit above the minor
// hash) only for files opened for them; 31-bit major-hash positions
// otherwise, so that 32-bit callers can store every position.
bool is_32bit_api(const file* f) { return !(f->f_mode & FM_64BITHASH) || (f->f_mode & FM_32BITHASH); }

s64 hash2pos(const file* f, u32 major, u32 minor) {
  if (is_32bit_api(f)) return major >> 1;
  return static_cast<s64>(static_cast<u64>(major >> 1) << 32 | minor);
}

u32 pos2maj_hash(const file* f, s64 pos) {
  if (is_32bit_api(f)) return static_cast<u32>(static_cast<u64>(pos) << 1);
  return static_cast<u32>(static_cast<u64>(pos) >> 32 << 1);
}

u32 pos2min_hash(const file* f, s64 pos) { return is_32bit_api(f) ? 0 : static_cast<u32>(pos); }

s64 ext4_get_htree_eof(const file* f) { return is_32bit_api(f) ? 0x7FFFFFFF : 0x7FFFFFFFFFFFFFFF; }

fname* fname_of(rb_node* n) { return rb_entry(n, fname, rb_hash); }

void free_rb_tree_fname(rb_root* root) {
  rb_free_all(root, [](rb_node* n) {
    for (fname* f = fname_of(n); f;) {
      fname* next = f->next;
      kfree(f);
      f = next;
    }
  });
}

void restart_at(const file* f, htree_dir_info* info, s64 pos) {
  info->curr_hash = pos2maj_hash(f, pos);
  info->curr_minor_hash = pos2min_hash(f, pos);
}

// Hands the chain from fn on to the caller, every name at the chain's
// position. A refused name is remembered to go first on the next call.
int call_filldir(file* filp, void* dirent, filldir_t filldir, fname* fn) {
  inode* dir = file_inode(filp);
  auto* info = static_cast<htree_dir_info*>(filp->private_data);
  if (!fn) {
    printk(KERN_ERR "%s:%d: inode #%lu: comm %s: called with null fname?!?\n", __func__, __LINE__,
           static_cast<unsigned long>(dir->i_ino), get_current()->comm);
    return 0;
  }
  s64 pos = hash2pos(filp, fn->hash, fn->minor_hash);
  for (; fn; fn = fn->next) {
    int error = filldir(dirent, fn->name(), fn->name_len, pos, fn->inode, ext4_readdir_type(dir->i_sb, fn->file_type));
    if (error) {
      filp->f_pos = pos;
      info->extra_fname = fn;
      return error;
    }
  }
  return 0;
}

void forget_names(htree_dir_info* info) {
  free_rb_tree_fname(&info->tree);
  info->curr_node = nullptr;
  info->extra_fname = nullptr;
}

// Moves to the node after the current one, or to the next index range
// (collected by the next round) when the tree is used up: false at the
// end of the directory.
bool advance(file* filp, htree_dir_info* info) {
  info->curr_node = rb_next(info->curr_node);
  if (info->curr_node) {
    fname* fn = fname_of(info->curr_node);
    info->curr_hash = fn->hash;
    info->curr_minor_hash = fn->minor_hash;
    return true;
  }
  if (info->next_hash == ~0u) {
    filp->f_pos = ext4_get_htree_eof(filp);
    return false;
  }
  info->curr_hash = info->next_hash;
  info->curr_minor_hash = 0;
  return true;
}

// Delivers names from the current node on, collecting a new range when
// the tree is used up or stale; false when the caller refused a name or
// the directory ended, or with *err set.
int deliver(file* filp, void* dirent, filldir_t filldir, htree_dir_info* info) {
  inode* dir = file_inode(filp);
  for (;;) {
    if (!info->curr_node || filp->f_version != dir->i_version) {
      forget_names(info);
      filp->f_version = dir->i_version;
      int ret = ext4_htree_fill_tree(filp, info->curr_hash, info->curr_minor_hash, &info->next_hash);
      if (ret < 0) return ret;
      if (ret == 0) {
        filp->f_pos = ext4_get_htree_eof(filp);
        return 0;
      }
      info->curr_node = rb_first(&info->tree);
    }
    fname* fn = fname_of(info->curr_node);
    info->curr_hash = fn->hash;
    info->curr_minor_hash = fn->minor_hash;
    if (call_filldir(filp, dirent, filldir, fn)) return 0;
    if (!advance(filp, info)) return 0;
  }
}

}  // namespace

bool is_dx_dir(inode* dir) {
  return ext4_has_compat(dir->i_sb, compat_dir_index) &&
         ((EXT4_I(dir)->i_inode_flags & inode_flag_index) || dir->i_size == static_cast<s64>(dir->i_sb->s_blocksize));
}

int ext4_htree_store_dirent(file* dir_file, u32 hash, u32 minor_hash, const u8* de) {
  auto* info = static_cast<htree_dir_info*>(dir_file->private_data);
  ext4_dir_entry e = ext4_dirent_at(de);
  auto* fn = static_cast<fname*>(kzalloc(sizeof(fname) + e.name_len + 1, GFP_KERNEL));
  if (!fn) return -ENOMEM;
  fn->hash = hash;
  fn->minor_hash = minor_hash;
  fn->inode = e.inode;
  fn->name_len = e.name_len;
  fn->file_type = e.file_type;
  memcpy(fn->name(), e.name, e.name_len);
  rb_node** link = &info->tree.rb_node;
  rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    fname* at = fname_of(parent);
    if (hash < at->hash || (hash == at->hash && minor_hash < at->minor_hash)) {
      link = &parent->rb_left;
    } else if (hash > at->hash || minor_hash > at->minor_hash) {
      link = &parent->rb_right;
    } else {
      // Same pair: one node holds the chain.
      fn->next = at->next;
      at->next = fn;
      return 0;
    }
  }
  rb_link_node(&fn->rb_hash, parent, link);
  rb_insert_color(&fn->rb_hash, &info->tree);
  return 0;
}

void ext4_htree_free_dir_info(htree_dir_info* info) {
  free_rb_tree_fname(&info->tree);
  kfree(info);
}

int ext4_dx_readdir(file* filp, void* dirent, filldir_t filldir) {
  auto* info = static_cast<htree_dir_info*>(filp->private_data);
  if (!info) {
    info = static_cast<htree_dir_info*>(kzalloc(sizeof(htree_dir_info), GFP_KERNEL));
    if (!info) return -ENOMEM;
    restart_at(filp, info, filp->f_pos);
    filp->private_data = info;
  }
  if (filp->f_pos == ext4_get_htree_eof(filp)) return 0;
  if (info->last_pos != filp->f_pos) {
    // Somebody moved the position: read again from its hash pair.
    forget_names(info);
    restart_at(filp, info, filp->f_pos);
  }
  int err = 0;
  bool more = true;
  if (info->extra_fname) {
    if (call_filldir(filp, dirent, filldir, info->extra_fname)) more = false;
    else {
      info->extra_fname = nullptr;
      more = advance(filp, info);
    }
  } else if (!info->curr_node) {
    info->curr_node = rb_first(&info->tree);
  }
  if (more) err = deliver(filp, dirent, filldir, info);
  if (err) return err;
  info->last_pos = filp->f_pos;
  return 0;
}

s64 ext4_dir_llseek(file* f, s64 offset, int whence) {
  if (!is_dx_dir(file_inode(f))) return ext4_llseek(f, offset, whence);
  s64 eof = ext4_get_htree_eof(f);
  return generic_file_llseek_size(f, offset, whence, eof, eof);
}

int ext4_release_dir(inode*, file* f) {
  if (f->private_data) ext4_htree_free_dir_info(static_cast<htree_dir_info*>(f->private_data));
  f->private_data = nullptr;
  return 0;
}

}  // namespace zelvo
