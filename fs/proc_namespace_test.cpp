// The /proc mount tables of a process: exact lines of mounts, mountinfo and
// mountstats, what a chrooted reader sees, and poll reporting tree changes.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/poll.h>
#include <zelvo/kernel.h>

#include "ktest_mount.h"
#include "proc/ktest_pid.h"

namespace zelvo {
namespace {

// A test namespace with /proc mounted in it and a process living in it, so
// that /proc/PID/... names that process's view.
struct mount_tables {
  ktest::own_files files;  // files are released by the task, not a worker
  ktest::mount_ns t;
  int proc_mounted = setup_proc();
  ktest::proc_child child;

  int setup_proc() {
    proc_init_inodecache();
    if (!get_fs_type("proc")) register_filesystem(&proc_fs_type);
    int err = t.mkdir("/proc");
    return err ? err : t.mount("proc", "/proc", "proc", 0);
  }
  // The whole text of /proc/PID/name of the child, or the open error.
  ssize_t read(const char* name, ktest::read_text* text) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/%s", child.pid(), name);
    file* f = ktest::open_path(path);
    if (IS_ERR(f)) return PTR_ERR(f);
    ssize_t n = ktest::read_all(f, text);
    fput(f);
    return n;
  }
  file* open(const char* name) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/%s", child.pid(), name);
    return ktest::open_path(path);
  }
};

// "major:minor" of the super block of the mount at name.
struct devno {
  char text[24];
  explicit devno(mount* m) {
    u32 dev = m->mnt.mnt_sb->s_dev;
    snprintf(text, sizeof(text), "%u:%u", dev >> 20, dev & 0xFFFFF);
  }
};

KTEST(proc_mounts, lines_of_mounts_mountinfo_and_mountstats) {
  mount_tables env;
  KASSERT_EQ(env.proc_mounted, 0);
  ktest::mount_ns& t = env.t;
  KEXPECT_EQ(t.mkdirs({"/r", "/ro", "/s p"}), 0);
  KEXPECT_EQ(t.mount("my dev", "/r", "ramfs", MOUNT_NOEXEC | MOUNT_NODEV | MOUNT_SYNC, "mode=700"), 0);
  // A read-only bind of a writable file system: ro on the mount only.
  KEXPECT_EQ(t.mount("/r", "/ro", nullptr, MOUNT_BIND), 0);
  KEXPECT_EQ(t.mount("none", "/ro", nullptr, MOUNT_REMOUNT | MOUNT_BIND | MOUNT_RDONLY | MOUNT_NOEXEC | MOUNT_NODEV), 0);
  KEXPECT_EQ(t.mount("none", "/s p", "ramfs", MOUNT_NOATIME), 0);

  ktest::read_text text;
  KEXPECT(env.read("mounts", &text) > 0);
  KEXPECT_STREQ(text.text,
                "rootfs / ramfs rw 0 0\n"
                "proc /proc proc rw,relatime 0 0\n"
                "my\\040dev /r ramfs rw,sync,nodev,noexec,relatime,mode=700 0 0\n"
                "my\\040dev /ro ramfs ro,sync,nodev,noexec,relatime,mode=700 0 0\n"
                "none /s\\040p ramfs rw,noatime 0 0\n");

  mount* root = real_mount(t.root);
  mount* proc = t.mounted_at("/proc");
  mount* r = t.mounted_at("/r");
  mount* ro = t.mounted_at("/ro");
  mount* sp = t.mounted_at("/s p");
  KASSERT(proc && r && ro && sp);
  char expected[640];
  snprintf(expected, sizeof(expected),
           "%d %d %s / / rw - ramfs rootfs rw\n"
           "%d %d %s / /proc rw,relatime - proc proc rw\n"
           "%d %d %s / /r rw,nodev,noexec,relatime - ramfs my\\040dev rw,sync,mode=700\n"
           "%d %d %s / /ro ro,nodev,noexec,relatime - ramfs my\\040dev rw,sync,mode=700\n"
           "%d %d %s / /s\\040p rw,noatime - ramfs none rw\n",
           root->mnt_id, root->mnt_id, devno(root).text, proc->mnt_id, root->mnt_id, devno(proc).text, r->mnt_id,
           root->mnt_id, devno(r).text, ro->mnt_id, root->mnt_id, devno(r).text, sp->mnt_id, root->mnt_id,
           devno(sp).text);
  KEXPECT(env.read("mountinfo", &text) > 0);
  KEXPECT_STREQ(text.text, expected);

  KEXPECT(env.read("mountstats", &text) > 0);
  KEXPECT_STREQ(text.text,
                "device rootfs mounted on / with fstype ramfs\n"
                "device proc mounted on /proc with fstype proc\n"
                "device my\\040dev mounted on /r with fstype ramfs\n"
                "device my\\040dev mounted on /ro with fstype ramfs\n"
                "device none mounted on /s\\040p with fstype ramfs\n");
}

KTEST(proc_mounts, mountinfo_shows_propagation_and_the_root_inside_the_file_system) {
  mount_tables env;
  KASSERT_EQ(env.proc_mounted, 0);
  ktest::mount_ns& t = env.t;
  KEXPECT_EQ(t.mkdirs({"/a", "/b", "/u"}), 0);
  KEXPECT_EQ(t.mount("none", "/a", "ramfs", 0), 0);
  KEXPECT_EQ(t.mkdir("/a/sub"), 0);
  KEXPECT_EQ(t.mount("none", "/a", nullptr, MOUNT_SHARED), 0);
  // A bind of a subdirectory of the shared mount, made its slave.
  KEXPECT_EQ(t.mount("/a/sub", "/b", nullptr, MOUNT_BIND), 0);
  KEXPECT_EQ(t.mount("none", "/b", nullptr, MOUNT_SLAVE), 0);
  KEXPECT_EQ(t.mount("none", "/u", "ramfs", 0), 0);
  KEXPECT_EQ(t.mount("none", "/u", nullptr, MOUNT_UNBINDABLE), 0);

  mount* a = t.mounted_at("/a");
  mount* b = t.mounted_at("/b");
  mount* u = t.mounted_at("/u");
  KASSERT(a && b && u);
  KEXPECT(a->mnt_group_id != 0);
  ktest::read_text text;
  KEXPECT(env.read("mountinfo", &text) > 0);
  char line[160];
  snprintf(line, sizeof(line), "%d %d %s / /a rw,relatime shared:%d - ramfs none rw\n", a->mnt_id,
           a->mnt_parent->mnt_id, devno(a).text, a->mnt_group_id);
  KEXPECT(strstr(text.text, line) != nullptr);
  snprintf(line, sizeof(line), "%d %d %s /sub /b rw,relatime master:%d - ramfs none rw\n", b->mnt_id,
           b->mnt_parent->mnt_id, devno(a).text, a->mnt_group_id);
  KEXPECT(strstr(text.text, line) != nullptr);
  snprintf(line, sizeof(line), "%d %d %s / /u rw,relatime unbindable - ramfs none rw\n", u->mnt_id,
           u->mnt_parent->mnt_id, devno(u).text);
  KEXPECT(strstr(text.text, line) != nullptr);
}

KTEST(proc_mounts, a_chrooted_reader_sees_only_mounts_under_its_root) {
  mount_tables env;
  KASSERT_EQ(env.proc_mounted, 0);
  ktest::mount_ns& t = env.t;
  KEXPECT_EQ(t.mkdirs({"/jail", "/jail/in", "/out"}), 0);
  KEXPECT_EQ(t.mount("inside", "/jail/in", "ramfs", 0), 0);
  KEXPECT_EQ(t.mount("outside", "/out", "ramfs", 0), 0);
  // The child is rooted in /jail; the reader's own paths stay absolute.
  path jail;
  KASSERT_EQ(kern_path("/jail", 0, &jail), 0);
  set_fs_root(env.child.task()->fs, &jail);
  path_put(&jail);

  ktest::read_text text;
  KEXPECT(env.read("mountinfo", &text) > 0);
  KEXPECT(strstr(text.text, " /in rw,relatime - ramfs inside rw\n") != nullptr);
  KEXPECT(strstr(text.text, "outside") == nullptr);
  KEXPECT(strstr(text.text, "/proc") == nullptr);
  KEXPECT(env.read("mounts", &text) > 0);
  KEXPECT(strstr(text.text, "inside /jail/in ramfs") != nullptr);
}

KTEST(proc_mounts, poll_reports_each_change_of_the_tree_once) {
  mount_tables env;
  KASSERT_EQ(env.proc_mounted, 0);
  ktest::mount_ns& t = env.t;
  KEXPECT_EQ(t.mkdir("/a"), 0);
  const char* tables[] = {"mounts", "mountinfo"};
  for (const char* name : tables) {
    file* f = env.open(name);
    KASSERT(!IS_ERR(f));
    KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x41u);
    KEXPECT_EQ(t.mount("none", "/a", "ramfs", 0), 0);
    KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x4Bu);
    KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x41u);
    KEXPECT_EQ(t.umount("/a"), 0);
    // Reading does not consume the report.
    ktest::read_text text;
    KEXPECT(ktest::read_all(f, &text) > 0);
    KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x4Bu);
    KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x41u);
    fput(f);
  }
  // A change in another namespace is not reported.
  file* f = env.open("mountinfo");
  KASSERT(!IS_ERR(f));
  {
    ktest::mount_ns other;
    KEXPECT_EQ(other.mkdir("/x"), 0);
    KEXPECT_EQ(other.mount("none", "/x", "ramfs", 0), 0);
    KEXPECT_EQ(f->f_op->poll(f, nullptr), 0x41u);
  }
  fput(f);
  // mountstats has no poll.
  f = env.open("mountstats");
  KASSERT(!IS_ERR(f));
  KEXPECT(f->f_op->poll == nullptr);
  fput(f);
}

KTEST(proc_mounts, mounts_of_a_zombie_cannot_be_opened) {
  mount_tables env;
  KASSERT_EQ(env.proc_mounted, 0);
  ktest::proc_child leader{{.thread = true}};
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/mounts", leader.pid());
  leader.release_leader();
  file* f = ktest::open_path(path);
  KEXPECT_EQ(PTR_ERR(f), -EINVAL);
  if (!IS_ERR(f)) fput(f);
}

}  // namespace
}  // namespace zelvo
