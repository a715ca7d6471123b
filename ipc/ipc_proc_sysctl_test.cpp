// The IPC limits under /proc/sys/kernel and the /proc/sysvipc listings.
#include <zelvo/errno.h>
#include <zelvo/ipc.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/proc_fs.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/string.h>
#include <zelvo/sys_identity.h>
#include <zelvo/timekeeping.h>
#include <zelvo/file.h>

#include "proc.h"
#include "shm.h"
#include "util.h"
#include "../fs/proc/ktest_proc.h"
#include "../kernel/ktest_sysctl.h"

namespace zelvo {
namespace {

using ktest::file_io;

void ensure_shmem() {
  ktest::ramfs_type();  // the file-system caches
  if (!shm_mnt) shmem_init();
}

// A kernel thread's last reference to a file is released by a work item;
// the test holds the segment's file across its destruction and releases it
// itself.
struct held_file {
  file* f;
  explicit held_file(s32 id) {
    kern_ipc_perm* p = ipc_obtain_check(&init_ipc_ns.ids[IPC_SHM_IDS], id);
    f = IS_ERR(p) ? nullptr : get_file(reinterpret_cast<shm_segment*>(p)->shm_file);
  }
  ~held_file() {
    if (f) __fput_sync(f);
  }
};

proc_dir_entry* find_entry(proc_dir_entry* dir, const char* name) {
  for (proc_dir_entry* e = dir ? dir->subdir : nullptr; e; e = e->next)
    if (!strcmp(e->name, name)) return e;
  return nullptr;
}

// The text of /proc/sysvipc/<name>.
void read_sysvipc(const char* name, char* text, size_t size) {
  ktest::proc_mnt();
  if (!find_entry(&proc_root, "sysvipc")) proc_mkdir("sysvipc", nullptr);
  proc_dir_entry* dir = find_entry(&proc_root, "sysvipc");
  if (!find_entry(dir, name)) ipc_init_proc_interface();
  proc_dir_entry* de = find_entry(dir, name);
  KASSERT(de != nullptr);
  KEXPECT_EQ(de->mode, S_IFREG | 0444);
  ktest::proc_open_file o(de);
  memset(text, 0, size);
  o.read(text, size - 1);
}

// The sysctl rows, registered once.
void ipc_rows() {
  ctl_table* row;
  ctl_table_header* head = sysctl_lookup_path("kernel/shmmax", &row);
  if (IS_ERR(head)) {
    ipc_sysctl_init();
    head = sysctl_lookup_path("kernel/shmmax", &row);
  }
  KASSERT(!IS_ERR(head));
  sysctl_head_finish(head);
}

ssize_t write_row(const char* path, const char* value) {
  char buf[64];
  strlcpy(buf, value, sizeof buf);
  return file_io(path, buf, strlen(buf), 1);
}

// The text of a row (read into the stack: the kernel's memory window).
const char* read_row(const char* path) {
  static char text[64];
  char buf[64] = {};
  file_io(path, buf, sizeof buf - 1, 0);
  strlcpy(text, buf, sizeof text);
  return text;
}

KTEST(ipc_sysv, listings_show_each_kind_in_its_columns) {
  ensure_shmem();
  s32 shm = sys_shmget(0x1234, 5000, IPC_CREAT | 0640);
  s32 msg = sys_msgget(-7, IPC_CREAT | 0600);
  s32 sem = sys_semget(IPC_PRIVATE, 3, 0666);
  KASSERT(shm >= 0 && msg >= 0 && sem >= 0);
  held_file shm_file(shm);
  u32 now = get_seconds();
  s32 pid = sys_getpid();
  char text[1024], want[512];

  read_sysvipc("shm", text, sizeof text);
  snprintf(want, sizeof want,
           "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime"
           "      ctime        rss       swap\n"
           "      4660 %10d   640       5000 %5d     0      0     0     0     0     0          0          0 %10u"
           "          0          0\n",
           shm, pid, now);
  KEXPECT_STREQ(text, want);

  read_sysvipc("msg", text, sizeof text);
  snprintf(want, sizeof want,
           "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      "
           "rtime      ctime\n"
           "        -7 %10d   600           0          0     0     0     0     0     0     0          0          0"
           " %10u\n",
           msg, now);
  KEXPECT_STREQ(text, want);

  read_sysvipc("sem", text, sizeof text);
  snprintf(want, sizeof want,
           "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n"
           "         0 %10d   666          3     0     0     0     0          0 %10u\n",
           sem, now);
  KEXPECT_STREQ(text, want);

  KEXPECT_EQ(sys_shmctl(shm, IPC_RMID, 0), 0);
  KEXPECT_EQ(sys_msgctl(msg, IPC_RMID, 0), 0);
  KEXPECT_EQ(sys_semctl(sem, 0, IPC_RMID, 0), 0);
  read_sysvipc("shm", text, sizeof text);
  KEXPECT_EQ(strchr(text, '\n') - text + 1, static_cast<long>(strlen(text)));  // the header alone
}

// Each limit row reads its default and, lowered, refuses what it no longer
// allows.
KTEST(ipc_sysv, limit_rows_are_enforced) {
  ensure_shmem();
  ipc_rows();
  ipc_namespace& ns = init_ipc_ns;
  int saved_sem[4];
  memcpy(saved_sem, ns.sem_ctls, sizeof saved_sem);
  u32 saved_mni = ns.msg_ctlmni, saved_max = ns.shm_ctlmax, saved_all = ns.shm_ctlall;
  int saved_auto = ns.auto_msgmni;
  KEXPECT_STREQ(read_row("kernel/shmmax"), "33554432\n");
  KEXPECT_STREQ(read_row("kernel/shmall"), "2097152\n");
  KEXPECT_STREQ(read_row("kernel/shmmni"), "4096\n");
  KEXPECT_STREQ(read_row("kernel/msgmax"), "8192\n");
  KEXPECT_STREQ(read_row("kernel/msgmnb"), "16384\n");
  KEXPECT_STREQ(read_row("kernel/sem"), "250\t32000\t32\t128\n");
  KEXPECT_STREQ(read_row("kernel/shm_rmid_forced"), "0\n");

  KEXPECT_EQ(write_row("kernel/shmmax", "8192"), 4);
  KEXPECT_EQ(sys_shmget(IPC_PRIVATE, 8193, 0600), -EINVAL);
  s32 two_pages = sys_shmget(IPC_PRIVATE, 8192, 0600);
  KEXPECT(two_pages >= 0);
  held_file two_file(two_pages);
  KEXPECT_EQ(write_row("kernel/shmall", "3"), 1);
  KEXPECT_EQ(sys_shmget(IPC_PRIVATE, 8192, 0600), -ENOSPC);
  s32 one_page = sys_shmget(IPC_PRIVATE, 1, 0600);  // one byte counts one page
  KEXPECT(one_page >= 0);
  held_file one_file(one_page);
  KEXPECT_EQ(sys_shmget(IPC_PRIVATE, 1, 0600), -ENOSPC);
  KEXPECT_EQ(write_row("kernel/shmall", "100"), 3);
  KEXPECT_EQ(sys_shmctl(two_pages, IPC_RMID, 0), 0);
  KEXPECT_EQ(sys_shmctl(one_page, IPC_RMID, 0), 0);

  s32 q = sys_msgget(IPC_PRIVATE, 0600);
  KEXPECT_EQ(write_row("kernel/msgmni", "1"), 1);
  KEXPECT_EQ(init_ipc_ns.auto_msgmni, 0);  // set by hand: no longer follows memory
  KEXPECT_EQ(sys_msgget(IPC_PRIVATE, 0600), -ENOSPC);
  ipcns_notify(IPCNS_MEMCHANGED);
  KEXPECT_EQ(init_ipc_ns.msg_ctlmni, 1u);
  KEXPECT_EQ(write_row("kernel/auto_msgmni", "1"), 1);
  KEXPECT(init_ipc_ns.msg_ctlmni >= 16u);
  u32 from_memory = init_ipc_ns.msg_ctlmni;
  // Following memory again: a memory event recomputes it, once the
  // namespace is on the chain (and only once).
  init_ipc_ns.msg_ctlmni = 2;
  ipcns_notify(IPCNS_MEMCHANGED);
  KEXPECT_EQ(init_ipc_ns.msg_ctlmni, from_memory);
  KEXPECT_EQ(write_row("kernel/auto_msgmni", "1"), 1);
  int on_chain = 0;
  for (notifier_block* n = ipcns_chain.head; n; n = n->next) on_chain += n == &init_ipc_ns.ipcns_nb;
  KEXPECT_EQ(on_chain, 1);
  KEXPECT_EQ(write_row("kernel/auto_msgmni", "0"), 1);
  init_ipc_ns.msg_ctlmni = 2;
  ipcns_notify(IPCNS_MEMCHANGED);
  KEXPECT_EQ(init_ipc_ns.msg_ctlmni, 2u);
  KEXPECT_EQ(write_row("kernel/auto_msgmni", "2"), -EINVAL);
  KEXPECT_EQ(sys_msgctl(q, IPC_RMID, 0), 0);

  KEXPECT_EQ(write_row("kernel/sem", "2 32000 32 128"), 14);
  KEXPECT_EQ(sys_semget(IPC_PRIVATE, 3, 0600), -EINVAL);
  memcpy(ns.sem_ctls, saved_sem, sizeof saved_sem);
  ns.msg_ctlmni = saved_mni;
  ns.shm_ctlmax = saved_max;
  ns.shm_ctlall = saved_all;
  if (saved_auto) cond_register_ipcns_notifier(&ns);
  else unregister_ipcns_notifier(&ns);
}

// With shm_rmid_forced on, unattached segments whose creator has exited go
// when the row is written or read.
KTEST(ipc_sysv, forced_removal_takes_orphans) {
  ensure_shmem();
  ipc_rows();
  ipc_ids* ids = &init_ipc_ns.ids[IPC_SHM_IDS];
  int before = ids->in_use;
  s32 orphan = sys_shmget(IPC_PRIVATE, 1, 0600);
  KASSERT(orphan >= 0);
  held_file orphan_file(orphan);
  exit_shm(get_current());  // as at the creator's exit, with the switch off
  KEXPECT_EQ(ids->in_use, before + 1);
  KEXPECT_EQ(write_row("kernel/shm_rmid_forced", "1"), 1);
  KEXPECT_EQ(ids->in_use, before);
  KEXPECT_EQ(sys_shmctl(orphan, IPC_RMID, 0), -EINVAL);

  // With the switch on, the creator's exit itself removes them.
  s32 owned = sys_shmget(IPC_PRIVATE, 1, 0600);
  KASSERT(owned >= 0);
  held_file owned_file(owned);
  KEXPECT_STREQ(read_row("kernel/shm_rmid_forced"), "1\n");
  KEXPECT_EQ(ids->in_use, before + 1);  // still has its creator
  exit_shm(get_current());
  KEXPECT_EQ(ids->in_use, before);
  KEXPECT_EQ(write_row("kernel/shm_rmid_forced", "0"), 1);
}

}  // namespace
}  // namespace zelvo
