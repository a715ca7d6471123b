// The root mount: root device names, mounting the root with the types of
// "rootfstype=" and entering it, and the panics when nothing mounts.
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/panic.h>
#include <zelvo/reboot.h>

#include "../fs/ktest_mount.h"
#include "../kernel/printk/log_capture.h"
#include "do_mounts.h"

namespace zelvo {

namespace {

KTEST(root_mount, name_to_dev_t_reads_numbers_and_names) {
  struct {
    const char* name;
    dev_t expected;
  } cases[] = {
      {"8:17", MKDEV(8, 17)},
      {"8:17junk", MKDEV(8, 17)},  // text after the minor is ignored
      {"811", MKDEV(8, 17)},       // hexadecimal, user encoding
      {"0x811", MKDEV(8, 17)},
      {"1f00123", MKDEV(1, 0x1f23)},  // minor bits above 8 from bit 20 up
      {"811x", 0},
      {"4096:1", 0},     // major wider than 12 bits
      {"1:1048576", 0},  // minor wider than 20 bits
      {"/dev/nfs", MKDEV(0, 255)},
      {"/dev/ram", MKDEV(1, 0)},
      {"/dev/sda1", 0},  // no disk is registered
      {"/dev/mmcblk0p1", 0},
      {"/dev/sda0", 0},
      {"/dev/abcdefghijklmnopqrstuvwxyz0123456789", 0},
      {"PARTUUID=00112233-4455/PARTNROFF=1", 0},
  };
  for (auto& c : cases) {
    dev_t got = name_to_dev_t(c.name);
    if (got != c.expected) ktest::fail(__FILE__, __LINE__, c.name);
  }
}

KTEST(root_mount, an_invalid_partuuid_is_reported_and_stops_rootwait) {
  const char* const invalid[] = {"PARTUUID=", "PARTUUID=/PARTNROFF=1", "PARTUUID=abcd/PARTNROFF=1x",
                                 "PARTUUID=ab/OTHER=1"};
  for (const char* bad : invalid) {
    root_wait = 1;
    u64 seq = log_capture::mark();
    KEXPECT_EQ(name_to_dev_t(bad), 0u);
    const char* log = log_capture::since(seq);
    KEXPECT(log_capture::contains(
        log, "VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]\n"));
    KEXPECT(log_capture::contains(log, "Disabling rootwait; root= is invalid.\n"));
    KEXPECT_EQ(root_wait, 0);
  }
  // A well-formed one that matches no partition is no error.
  root_wait = 1;
  u64 seq = log_capture::mark();
  KEXPECT_EQ(name_to_dev_t("PARTUUID=00112233-44/PARTNROFF=-1"), 0u);
  KEXPECT_STREQ(log_capture::since(seq), "");
  KEXPECT_EQ(root_wait, 1);
  root_wait = 0;
}

// The rootfs as start-up leaves it: "/dev" and "/root" in the namespace
// root, and the root options put back afterwards.
struct rootfs_fixture {
  ktest::mount_ns t;
  unsigned long saved_flags = root_mountflags;
  u32 saved_dev = ROOT_DEV;
  char names[64] = {};
  char data[64] = {};
  rootfs_fixture(const char* root, const char* types, unsigned long flags, const char* options = nullptr) {
    KEXPECT_EQ(t.mkdir("/dev"), 0);
    KEXPECT_EQ(t.mkdir("/root"), 0);
    strlcpy(saved_root_name, root, sizeof(saved_root_name));
    strlcpy(names, types, sizeof(names));
    root_fs_names = names;
    if (options) strlcpy(data, options, sizeof(data));
    root_mount_data = options ? data : nullptr;
    root_mountflags = flags;
    ROOT_DEV = MKDEV(8, 1);
  }
  ~rootfs_fixture() { restore(); }
  void restore() {
    saved_root_name[0] = 0;
    root_device_name = nullptr;
    root_fs_names = nullptr;
    root_mount_data = nullptr;
    root_mountflags = saved_flags;
    ROOT_DEV = saved_dev;
  }
  // The task's root: the new root moved onto the rootfs's "/".
  mount* entered_root() {
    path root;
    get_fs_root(get_current()->fs, &root);
    mount* m = real_mount(root.mnt);
    bool at_top = root.dentry == root.mnt->mnt_root && m->mnt_parent == real_mount(t.root) &&
                  m->mnt_mountpoint == t.root->mnt_root && path_equal(&root, &get_current()->fs->pwd);
    path_put(&root);
    return at_top ? m : nullptr;
  }
};

KTEST(root_mount, a_named_root_is_mounted_with_its_type_and_entered) {
  rootfs_fixture f("ubi0:rootfs", "ramfs", MOUNT_SILENT, "mode=700");
  u64 seq = log_capture::mark();
  prepare_namespace();
  mount* root = f.entered_root();
  KASSERT(root != nullptr);
  KEXPECT_STREQ(root->mnt_devname, "ubi0:rootfs");
  KEXPECT_EQ(root->mnt.mnt_root->d_inode->i_mode & 07777, 0700);
  KEXPECT_EQ(ROOT_DEV, root->mnt.mnt_sb->s_dev);
  char line[96];
  snprintf(line, sizeof(line), "VFS: Mounted root (ramfs filesystem) on device %u:%u.\n", MAJOR(ROOT_DEV),
           MINOR(ROOT_DEV));
  KEXPECT(log_capture::contains(log_capture::since(seq), line));
  // "/" of the task is the new root, and the rootfs is out of reach.
  KEXPECT(f.t.at("/") == root);
  KEXPECT(!f.t.exists("/root"));
}

KTEST(root_mount, a_numbered_root_goes_through_dev_root) {
  rootfs_fixture f("/dev/ram", "ramfs", MOUNT_RDONLY | MOUNT_SILENT);
  u64 seq = log_capture::mark();
  prepare_namespace();
  mount* root = f.entered_root();
  KASSERT(root != nullptr);
  KEXPECT_STREQ(root->mnt_devname, "/dev/root");
  KEXPECT(root->mnt.mnt_sb->s_flags & MS_RDONLY);
  KEXPECT(log_capture::contains(log_capture::since(seq), "(ramfs filesystem) readonly on device"));
  KEXPECT(root_device_name == saved_root_name + 5);  // "ram" in messages
}

// A type that refuses to mount writable.
dentry* refuse_writable(fs_type*, int flags, const char* dev, void* data) {
  if (!(flags & MS_RDONLY)) return static_cast<dentry*>(ERR_PTR(-EACCES));
  return ktest::ramfs_type()->mount(ktest::ramfs_type(), flags, dev, data);
}
fs_type read_only_type = {.name = "zt_readonly", .fs_flags = 0, .mount = refuse_writable, .kill_sb = nullptr,
                          .owner = nullptr, .next = nullptr, .fs_supers = {}};

// A type that never fits.
dentry* never_fits(fs_type*, int, const char*, void*) { return static_cast<dentry*>(ERR_PTR(-EINVAL)); }
fs_type unfit_type = {.name = "zt_unfit", .fs_flags = 0, .mount = never_fits, .kill_sb = nullptr,
                      .owner = nullptr, .next = nullptr, .fs_supers = {}};

void ensure_registered(fs_type* type) {
  ktest::ramfs_type();
  fs_type* found = get_fs_type(type->name);
  if (found)
    put_filesystem(found);
  else
    register_filesystem(type);
}

KTEST(root_mount, a_refused_mount_is_tried_again_read_only_from_the_first_type) {
  ensure_registered(&unfit_type);
  ensure_registered(&read_only_type);
  rootfs_fixture f("ubi0:rootfs", "zt_unfit,zt_readonly", MOUNT_SILENT);
  u64 seq = log_capture::mark();
  prepare_namespace();
  mount* root = f.entered_root();
  KASSERT(root != nullptr);
  KEXPECT(root->mnt.mnt_sb->s_flags & MS_RDONLY);
  KEXPECT(log_capture::contains(log_capture::since(seq), "(ramfs filesystem) readonly on device"));
}

// ---- Panics ----
// A panic happens once per run (its lock stays taken), so these tests are
// run one at a time by name.

rootfs_fixture* panicking;
fs_struct* saved_fs;
mnt_namespace* saved_ns;
u32 saved_limit;
int saved_loglevel;
void (*saved_restart)(char*);
u64 panic_seq;
const char* expected_lines[3];

// Stands for the board's restart: checks the messages, puts back what the
// fixtures would have and ends the test, since panic never returns.
void root_panic_restart(char*) {
  const char* log = log_capture::since(panic_seq);
  for (const char* line : expected_lines) {
    if (line && !log_capture::contains(log, line)) ktest::fail(__FILE__, __LINE__, line);
  }
  panicking->restore();
  get_current()->fs = saved_fs;
  get_current()->nsproxy->mnt_ns = saved_ns;
  set_fs(saved_limit);
  console_loglevel = saved_loglevel;
  _machine_restart = saved_restart;
  panic_timeout = 0;
  panic_blink = nullptr;
  ktest::end_current_test();
}

void expect_root_panic(rootfs_fixture* f, const char* l1, const char* l2, const char* l3) {
  panicking = f;
  saved_fs = f->t.saved_fs;
  saved_ns = f->t.saved_ns;
  saved_limit = f->t.saved_limit;
  saved_loglevel = console_loglevel;
  saved_restart = _machine_restart;
  _machine_restart = root_panic_restart;
  panic_timeout = 1;
  expected_lines[0] = l1;
  expected_lines[1] = l2;
  expected_lines[2] = l3;
  panic_seq = log_capture::mark();
  prepare_namespace();
  ktest::fail(__FILE__, __LINE__, "the root mount returned");
}

KTEST(crash_root_mount, no_fitting_type_lists_what_was_tried_and_panics) {
  ensure_registered(&unfit_type);
  auto* f = new (kzalloc(sizeof(rootfs_fixture), GFP_KERNEL)) rootfs_fixture("ubi0:rootfs", "zt_unfit,zt_unfit", 0);
  expect_root_panic(f, "List of all partitions:\n", "No filesystem could mount root, tried:  zt_unfit zt_unfit\n",
                    "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(8,1)\n");
}

KTEST(crash_root_mount, another_error_names_the_device_and_panics) {
  auto* f = new (kzalloc(sizeof(rootfs_fixture), GFP_KERNEL)) rootfs_fixture("/dev/sda1", "nosuchfs", 0);
  expect_root_panic(f, "VFS: Cannot open root device \"sda1\" or unknown-block(0,0): error -19\n",
                    "Please append a correct \"root=\" boot option; here are the available partitions:\n",
                    "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)\n");
}

}  // namespace
}  // namespace zelvo
