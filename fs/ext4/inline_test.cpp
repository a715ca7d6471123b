// Inline files and deep extent trees through the system call: a MIPS
// program reads the files mke2fs kept inside their inodes, writes, grows,
// truncates, preallocates, maps and removes them (in the three data modes
// and without delayed allocation), changes the names of directories kept
// inside their inodes until one turns into a block (also without
// metadata checksums), makes new directories (inside their inodes until
// they fill) and removes them, and truncates files whose extent trees
// are two levels deep, checking every file against a model, also after a
// fresh mount. The volumes are saved for e2fsck (the CTest check
// "ext4-fsck").
#include <zelvo/binfmts.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/open_calls.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>

#include "../ktest_vfs.h"
#include "ktest_ext4.h"

namespace zelvo {
namespace {

KTEST(ext4_inline, inline_files_and_deep_trees_through_the_system_call) {
  static const struct {
    const char* image;
    const char* mode;
    const char* options;
    const char* saved;
  } cases[] = {{"ext4_inline.img", "inline", "", "ext4_inline-rw.img"},
               {"ext4_inline.img", "inline", "nodelalloc", "ext4_inline-nodelalloc-rw.img"},
               {"ext4_inline.img", "inline", "data=journal", "ext4_inline-journal-rw.img"},
               {"ext4_inline.img", "inline", "data=writeback", "ext4_inline-writeback-rw.img"},
               {"ext4_inline_nocsum.img", "inline", "", "ext4_inline_nocsum-rw.img"},
               {"ext4_deep.img", "deep", "", "ext4_deep-rw.img"},
               {"ext4_deep.img", "deep", "data=journal", "ext4_deep-journal-rw.img"}};
  for (const auto& c : cases) {
    ktest::ext4_image img(c.image);
    KASSERT(img.bytes != nullptr);
    ktest::loaded_disk disk(img.bytes, img.size);
    ktest::exec_env env;
    ktest::programs_namespace ns(env);
    u64 mark = ktest::log_mark();
    ktest::program_run run(env, "ext4_inline", "240", "ext4", c.mode, c.options);
    const char* errors = strstr(ktest::log_since(mark), "EXT4-fs error");
    if (errors) KEXPECT_STREQ(errors, "");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    if (run.status) KEXPECT_STREQ(run.output(), "");
    // What an unmount left on the media, not in the disk's cache.
    zs_ktest_save_file(c.saved, disk.durable, img.size);
  }
}

// A damaged inline directory (its bytes changed in the loaded inode, as a
// bad record would load them): adding a name is refused with -EIO rather
// than written over the damage, the directory never counts as empty
// (removing it would drop the names it may still hold), and the kernel
// log names the damage.
KTEST(ext4_inline, damaged_inline_directories_refuse_changes) {
  static const struct {
    const char* what;
    u32 at;  // byte of the inline bytes, 0 being the parent field
    u32 value;
    u32 width;
    int create_error;
    const char* message;
  } cases[] = {
      {"record length not a multiple of 4", 8, 10, 2, -EIO, "bad inline directory entry at offset 4"},
      {"record beyond the block map", 44, 0x74, 2, -EIO, "bad inline directory entry at offset 40"},
      {"no parent", 0, 0, 4, 0, "bad inline directory (dir #"},
  };
  for (const auto& c : cases) {
    ktest::ext4_image img("ext4_inline_nocsum.img");
    KASSERT(img.bytes != nullptr);
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
    KASSERT(m.mounted());
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* dir = filp_open("/sub", O_RDONLY | O_DIRECTORY, 0);
    KASSERT(!IS_ERR(dir));
    u8* bytes = reinterpret_cast<u8*>(EXT4_I(file_inode(dir))->i_block_map);
    if (c.width == 4) ext4_put_le32(bytes + c.at, c.value);
    else ext4_put_le16(bytes + c.at, static_cast<u16>(c.value));
    filp_close(dir, nullptr);
    u64 mark = ktest::log_mark();
    file* f = filp_open("/sub/new", O_WRONLY | O_CREAT, 0644);
    int create_error = IS_ERR(f) ? static_cast<int>(PTR_ERR(f)) : 0;
    if (!IS_ERR(f)) filp_close(f, nullptr);
    ktest::kernel_args args;
    int rmdir_error = sys_rmdir(args("/sub"));
    const char* log = ktest::log_since(mark);
    if (create_error != c.create_error || rmdir_error != -ENOTEMPTY || !strstr(log, c.message)) {
      char report[256];
      snprintf(report, sizeof report, "%s: create %d rmdir %d", c.what, create_error, rmdir_error);
      KEXPECT_STREQ(report, log);
    }
  }
}

// An attribute that takes the in-inode room leaves inline data no space to
// grow: a write that needs more moves the file into a block, its bytes
// and the attribute kept.
KTEST(ext4_inline, data_move_to_a_block_when_an_attribute_took_the_room) {
  ktest::ext4_image img("ext4_inline.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  {
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    file* f = filp_open("/evicted", O_RDWR | O_CREAT, 0644);
    KASSERT(!IS_ERR(f));
    inode* ino = file_inode(f);
    char data[100];
    for (u32 i = 0; i < sizeof data; ++i) data[i] = static_cast<char>('a' + i % 26);
    KASSERT(kernel_write(f, data, 50, 0) == 50);
    KASSERT(EXT4_I(ino)->i_inode_flags & inode_flag_inline_data);
    // An attribute "user.big" whose value leaves 8 bytes of the area free.
    u32 room = get_max_inline_xattr_value_size(ino);
    KASSERT(room > 28);
    char value[256] = {};
    u32 size = room - 20 - 8 < sizeof value ? room - 20 - 8 : static_cast<u32>(sizeof value);
    KEXPECT_EQ(ext4_xattr_set(ino, ext4_xattr_index_user, "big", value, size, 0), 0);
    KEXPECT(EXT4_I(ino)->i_inode_flags & inode_flag_inline_data);
    // 40 bytes of value would be needed past the block map.
    KEXPECT_EQ(kernel_write(f, data, sizeof data, 0), static_cast<int>(sizeof data));
    KEXPECT(!(EXT4_I(ino)->i_inode_flags & inode_flag_inline_data));
    KEXPECT_EQ(vfs_fsync(f, 0), 0);
    char back[100] = {};
    KEXPECT_EQ(kernel_read(f, 0, back, sizeof back), static_cast<int>(sizeof back));
    KEXPECT(!memcmp(back, data, sizeof data));
    char got[256];
    KEXPECT_EQ(ext4_xattr_get(ino, ext4_xattr_index_user, "big", got, sizeof got), static_cast<int>(size));
    fput(f);
  }
  m.unmount();
  zs_ktest_save_file("ext4_inline-evicted-rw.img", m.disk.durable, img.size);
}

// Writes against the inline room the inode has (max, from its free
// in-inode area): a 1-byte file lives in the block map with an empty
// attribute; a file of exactly max bytes stays inline; one byte more
// moves it into a block. Each file reads back whole, also after a fresh
// mount.
KTEST(ext4_inline, writes_stay_inline_up_to_the_room_of_the_inode) {
  static const struct {
    const char* name;
    int extra;  // bytes relative to the inode's inline room; -1000: 1 byte
    bool stays_inline;
  } cases[] = {{"/one", -1000, true}, {"/fits", 0, true}, {"/over", 1, false}};
  ktest::ext4_image img("ext4_inline.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  char data[256];
  for (u32 i = 0; i < sizeof data; ++i) data[i] = static_cast<char>('A' + i % 23);
  u32 sizes[3] = {};
  {
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    for (u32 k = 0; k < 3; ++k) {
      const auto& c = cases[k];
      file* f = filp_open(c.name, O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      inode* ino = file_inode(f);
      u32 room = ext4_get_max_inline_size(ino);
      KASSERT(room > EXT4_MIN_INLINE_DATA_SIZE && room < sizeof data);
      u32 n = sizes[k] = c.extra == -1000 ? 1 : room + c.extra;
      KEXPECT_EQ(kernel_write(f, data, n, 0), static_cast<int>(n));
      bool inline_now = ext4_has_inline_data(ino);
      KEXPECT_EQ(inline_now, c.stays_inline);
      if (inline_now) KEXPECT_EQ(ext4_get_inline_size(ino), n < EXT4_MIN_INLINE_DATA_SIZE ? EXT4_MIN_INLINE_DATA_SIZE : n);
      if (n == 1) KEXPECT_EQ(ext4_xattr_get(ino, ext4_xattr_index_system, "data", nullptr, 0), 0);
      char back[256] = {};
      KEXPECT_EQ(kernel_read(f, 0, back, sizeof back), static_cast<int>(n));
      KEXPECT(!memcmp(back, data, n));
      fput(f);
    }
  }
  m.unmount();
  zs_ktest_save_file("ext4_inline-sizes-rw.img", m.disk.durable, img.size);
  ktest::ext4_disk_mount again(m.disk.durable, img.size, "ext4", 0);
  KASSERT(again.mounted());
  ktest::own_files files;
  ktest::rooted_at root(again.mnt);
  for (u32 k = 0; k < 3; ++k) {
    file* f = filp_open(cases[k].name, O_RDONLY, 0);
    KASSERT(!IS_ERR(f));
    char back[256] = {};
    KEXPECT_EQ(kernel_read(f, 0, back, sizeof back), static_cast<int>(sizes[k]));
    KEXPECT(!memcmp(back, data, sizes[k]));
    KEXPECT_EQ(ext4_has_inline_data(file_inode(f)), cases[k].stays_inline);
    fput(f);
  }
}

// Truncating a 100-byte inline file keeps it inline: to 10 bytes the
// attribute's value empties and block map bytes 10-59 turn zero; to 70 the
// value keeps 10 bytes. Growing it again reads zeros past the cut.
KTEST(ext4_inline, truncation_shrinks_the_inline_storage) {
  static const struct {
    const char* name;
    u32 size;
    u32 inline_size;
  } cases[] = {{"/cut-10", 10, 60}, {"/cut-70", 70, 70}};
  ktest::ext4_image img("ext4_inline.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  {
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    char data[100];
    for (u32 i = 0; i < sizeof data; ++i) data[i] = static_cast<char>('a' + i % 26);
    for (const auto& c : cases) {
      file* f = filp_open(c.name, O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      inode* ino = file_inode(f);
      KASSERT(kernel_write(f, data, sizeof data, 0) == static_cast<int>(sizeof data));
      KASSERT(ext4_has_inline_data(ino));
      KEXPECT_EQ(do_truncate(f->f_path.dentry, c.size, 0, f), 0);
      KEXPECT(ext4_has_inline_data(ino));
      KEXPECT_EQ(ext4_get_inline_size(ino), c.inline_size);
      const u8* map = reinterpret_cast<const u8*>(EXT4_I(ino)->i_block_map);
      u32 nonzero = 0;
      for (u32 i = c.size; i < EXT4_MIN_INLINE_DATA_SIZE; ++i) nonzero += map[i] != 0;
      KEXPECT_EQ(nonzero, 0u);
      KEXPECT_EQ(do_truncate(f->f_path.dentry, 90, 0, f), 0);
      char back[100];
      memset(back, 0x55, sizeof back);
      KEXPECT_EQ(kernel_read(f, 0, back, sizeof back), 90);
      KEXPECT(!memcmp(back, data, c.size));
      u32 stale = 0;
      for (u32 i = c.size; i < 90; ++i) stale += back[i] != 0;
      KEXPECT_EQ(stale, 0u);
      fput(f);
    }
  }
  m.unmount();
  zs_ktest_save_file("ext4_inline-truncated-rw.img", m.disk.durable, img.size);
}

// A new attribute that finds the in-inode area too full moves the inline
// data into a block when that frees enough room, and takes the room
// itself (no attribute block); one that would not fit even then goes to a
// block and leaves the data inline. The data read back intact either way.
KTEST(ext4_inline, an_attribute_moves_inline_data_out_when_that_makes_room) {
  ktest::ext4_image img("ext4_inline.img");
  KASSERT(img.bytes != nullptr);
  ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", 0);
  KASSERT(m.mounted());
  {
    ktest::own_files files;
    ktest::rooted_at root(m.mnt);
    char data[256];
    for (u32 i = 0; i < sizeof data; ++i) data[i] = static_cast<char>('0' + i % 10);
    static const struct {
      const char* name;
      u32 value_len;  // of "user.v"
      bool evicts;
    } cases[] = {{"/evict", 32, true}, {"/stay", 200, false}};
    for (const auto& c : cases) {
      file* f = filp_open(c.name, O_RDWR | O_CREAT, 0644);
      KASSERT(!IS_ERR(f));
      inode* ino = file_inode(f);
      // Inline data filling the in-inode area.
      u32 n = ext4_get_max_inline_size(ino);
      KASSERT(n <= sizeof data && n > 90);
      KASSERT(kernel_write(f, data, n, 0) == static_cast<int>(n));
      KASSERT(ext4_has_inline_data(ino));
      char value[256] = {'v'};
      KEXPECT_EQ(ext4_xattr_set(ino, ext4_xattr_index_user, "v", value, c.value_len, 0), 0);
      KEXPECT_EQ(!ext4_has_inline_data(ino), c.evicts);
      KEXPECT_EQ(EXT4_I(ino)->i_xattr_block == 0, c.evicts);
      char got[256];
      KEXPECT_EQ(ext4_xattr_get(ino, ext4_xattr_index_user, "v", got, sizeof got), static_cast<int>(c.value_len));
      char back[256] = {};
      KEXPECT_EQ(kernel_read(f, 0, back, sizeof back), static_cast<int>(n));
      KEXPECT(!memcmp(back, data, n));
      KEXPECT_EQ(vfs_fsync(f, 0), 0);
      fput(f);
    }
  }
  m.unmount();
  zs_ktest_save_file("ext4_inline-attr-evicts-rw.img", m.disk.durable, img.size);
}

}  // namespace
}  // namespace zelvo
