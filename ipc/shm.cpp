// Shared-memory segments: each one is an unlinked tmpfs file of fixed size.
// Attaching maps it shared through a small per-attach file whose mapping
// operations count attaches; a segment marked for removal goes with its
// last detach.
#include <zelvo/ipc.h>

#include "shm.h"
#include "util.h"
#include "proc.h"

#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/signal_struct.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sys_identity.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

constexpr int SHM_HUGETLB = 0x800;
constexpr int SHM_RDONLY = 0x1000;
constexpr int SHM_RND = 0x2000;
constexpr int SHM_REMAP = 0x4000;
constexpr int SHM_EXEC = 0x8000;
constexpr u32 SHMLBA = 0x40000;
constexpr int SHM_LOCK = 11, SHM_UNLOCK = 12, SHM_STAT = 13, SHM_INFO = 14;

ipc_ids& shm_ids() { return init_ipc_ns.ids[IPC_SHM_IDS]; }
shm_segment* to_segment(kern_ipc_perm* p) { return reinterpret_cast<shm_segment*>(p); }
u32 seg_pages(u32 size) { return (size + PAGE_SIZE - 1) >> PAGE_SHIFT; }
bool is_err_addr(u32 a) { return a >= static_cast<u32>(-4095); }

void free_segment(kern_ipc_perm* p) { kfree(to_segment(p)); }

// Table locked. Leaves the table, releases the file and drops the table's
// reference on the segment.
void shm_destroy(ipc_namespace* ns, shm_segment* shp) {
  ns->shm_tot -= seg_pages(shp->segsz);
  ipc_rmid(&shm_ids(), &shp->perm);
  if (shp->perm.mode & SHM_LOCKED) shmem_lock(shp->shm_file, 0, shp->mlock_user);
  shp->perm.mode = static_cast<u16>(shp->perm.mode & ~SHM_LOCKED);
  shp->mlock_user = nullptr;
  fput(shp->shm_file);
  shp->shm_file = nullptr;
  ipc_putref(&shp->perm);
}

bool may_destroy(ipc_namespace* ns, shm_segment* shp) {
  return shp->nattch == 0 && (ns->shm_rmid_forced || (shp->perm.mode & SHM_DEST));
}

// What every attach file carries: the segment it maps and the mapping
// operations tmpfs gave the area.
struct shm_file_data {
  int id;
  ipc_namespace* ns;
  file* shm_file;
  const vm_operations_struct* vm_ops;
};

shm_file_data* shm_file_data_of(file* f) { return static_cast<shm_file_data*>(f->private_data); }

// The segment of a mapped area; its table is locked by the caller. Attaches
// hold nattch, so it is always present while areas exist.
shm_segment* area_segment(vm_area_struct* vma) {
  kern_ipc_perm* p = ipc_obtain(&shm_ids(), shm_file_data_of(vma->vm_file)->id);
  return IS_ERR(p) ? nullptr : to_segment(p);
}

void shm_open(vm_area_struct* vma) {
  mutex_lock(&shm_ids().rw_mutex);
  if (shm_segment* shp = area_segment(vma)) {
    shp->atime = get_seconds();
    shp->lpid = sys_getpid();
    shp->nattch++;
  }
  mutex_unlock(&shm_ids().rw_mutex);
}

void shm_close(vm_area_struct* vma) {
  ipc_namespace* ns = shm_file_data_of(vma->vm_file)->ns;
  mutex_lock(&shm_ids().rw_mutex);
  if (shm_segment* shp = area_segment(vma)) {
    shp->lpid = sys_getpid();
    shp->dtime = get_seconds();
    shp->nattch--;
    if (may_destroy(ns, shp)) shm_destroy(ns, shp);
  }
  mutex_unlock(&shm_ids().rw_mutex);
}

int shm_fault(vm_area_struct* vma, vm_fault* vmf) {
  return shm_file_data_of(vma->vm_file)->vm_ops->fault(vma, vmf);
}

int shm_page_mkwrite(vm_area_struct* vma, vm_fault* vmf) {
  const vm_operations_struct* ops = shm_file_data_of(vma->vm_file)->vm_ops;
  return ops->page_mkwrite ? ops->page_mkwrite(vma, vmf) : 0;
}

const vm_operations_struct shm_vm_ops = {
    .open = shm_open,
    .close = shm_close,
    .fault = shm_fault,
    .page_mkwrite = shm_page_mkwrite,
    .access = nullptr,
    .remap_pages = nullptr,
};

int shm_mmap(file* f, vm_area_struct* vma) {
  shm_file_data* sfd = shm_file_data_of(f);
  int ret = sfd->shm_file->f_op->mmap(sfd->shm_file, vma);
  if (ret) return ret;
  sfd->vm_ops = vma->vm_ops;
  if (!sfd->vm_ops || !sfd->vm_ops->fault) return -EINVAL;
  vma->vm_ops = &shm_vm_ops;
  shm_open(vma);
  return 0;
}

int shm_release(inode*, file* f) {
  kfree(f->private_data);
  f->private_data = nullptr;
  return 0;
}

int shm_fsync(file* f, s64 start, s64 end, int datasync) {
  file* target = shm_file_data_of(f)->shm_file;
  if (!target->f_op->fsync) return -EINVAL;
  return target->f_op->fsync(target, start, end, datasync);
}

s32 shm_fallocate(file* f, int mode, s64 offset, s64 len) {
  file* target = shm_file_data_of(f)->shm_file;
  if (!target->f_op->fallocate) return -EOPNOTSUPP;
  return target->f_op->fallocate(target, mode, offset, len);
}

s64 shm_llseek(file* f, s64, int) { return f->f_pos; }

const file_operations shm_file_operations = {
    .llseek = shm_llseek, .mmap = shm_mmap, .release = shm_release, .fsync = shm_fsync,
    .fallocate = shm_fallocate};

int newseg(ipc_namespace* ns, ipc_ids* ids, ipc_params* params) {
  u32 size = static_cast<u32>(params->extra);
  if (size == 0 || size > ns->shm_ctlmax) return -EINVAL;
  if (ns->shm_tot + seg_pages(size) > ns->shm_ctlall) return -ENOSPC;
  if (params->flg & SHM_HUGETLB) return -EINVAL;
  auto* shp = static_cast<shm_segment*>(kzalloc(sizeof(shm_segment), GFP_KERNEL));
  if (!shp) return -ENOMEM;
  shp->perm.key = params->key;
  shp->perm.mode = static_cast<u16>(params->flg & 0777);
  shp->perm.free = free_segment;
  char name[13];
  snprintf(name, sizeof name, "SYSV%08x", static_cast<u32>(params->key));
  u32 acct = (params->flg & SHM_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER ? VM_NORESERVE : 0;
  file* f = shmem_file_setup(name, size, acct);
  if (IS_ERR(f)) {
    kfree(shp);
    return static_cast<int>(PTR_ERR(f));
  }
  int index = ipc_addid(ids, &shp->perm, ns->shm_ctlmni);
  if (index < 0) {
    fput(f);
    kfree(shp);
    return index;
  }
  shp->cpid = sys_getpid();
  shp->ctime = get_seconds();
  shp->segsz = size;
  shp->shm_file = f;
  shp->creator = get_current();
  f->f_inode->i_ino = static_cast<u32>(shp->perm.id);
  ns->shm_tot += seg_pages(size);
  return shp->perm.id;
}

int shm_more_checks(kern_ipc_perm* p, ipc_params* params) {
  return to_segment(p)->segsz < static_cast<u32>(params->extra) ? -EINVAL : 0;
}

// Undoes an attach's temporary count and destroys a segment removed
// meanwhile.
void end_attach(ipc_namespace* ns, int id) {
  mutex_lock(&shm_ids().rw_mutex);
  kern_ipc_perm* p = ipc_obtain(&shm_ids(), id);
  if (!IS_ERR(p)) {
    shm_segment* shp = to_segment(p);
    shp->nattch--;
    if (may_destroy(ns, shp)) shm_destroy(ns, shp);
  }
  mutex_unlock(&shm_ids().rw_mutex);
}

// An attach file for the segment: its own file on the segment's path.
file* attach_file(ipc_namespace* ns, int id, file* shm_file, u32 fmode) {
  auto* sfd = static_cast<shm_file_data*>(kzalloc(sizeof(shm_file_data), GFP_KERNEL));
  if (!sfd) return static_cast<file*>(ERR_PTR(-ENOMEM));
  path p = shm_file->f_path;
  path_get(&p);
  file* f = alloc_file(&p, fmode, &shm_file_operations);
  if (IS_ERR(f)) {
    path_put(&p);
    kfree(sfd);
    return f;
  }
  sfd->id = id;
  sfd->ns = ns;
  sfd->shm_file = shm_file;
  f->private_data = sfd;
  f->f_mapping = shm_file->f_mapping;
  return f;
}

// Areas that are attaches, and whether one maps its file from offset 0 at addr.
bool is_shm_area(vm_area_struct* vma) { return vma->vm_ops == &shm_vm_ops; }
bool attach_starts_at(vm_area_struct* vma, u32 addr) {
  return is_shm_area(vma) && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff;
}

int shm_lock_ctl(ipc_namespace*, int id, int cmd) {
  ipc_ids* ids = &shm_ids();
  mutex_lock(&ids->rw_mutex);
  kern_ipc_perm* p = ipc_obtain_check(ids, id);
  int err = 0;
  if (IS_ERR(p)) {
    err = static_cast<int>(PTR_ERR(p));
  } else if (!ns_capable(current_user_ns(), CAP_IPC_LOCK)) {
    const cred* c = current_cred();
    if (!uid_eq(c->euid, p->uid) && !uid_eq(c->euid, p->cuid)) err = -EPERM;
    else if (cmd == SHM_LOCK && !rlimit(RLIMIT_MEMLOCK)) err = -EPERM;
  }
  if (!err) {
    shm_segment* shp = to_segment(p);
    // A locked segment's tmpfs pages are kept off the reclaim lists and
    // charged to the locking user; unlocking puts them back within reach
    // of reclaim and swap.
    if (cmd == SHM_LOCK && !(p->mode & SHM_LOCKED)) {
      err = shmem_lock(shp->shm_file, 1, current_cred()->user);
      if (!err) {
        p->mode = static_cast<u16>(p->mode | SHM_LOCKED);
        shp->mlock_user = current_cred()->user;
      }
    } else if (cmd == SHM_UNLOCK && (p->mode & SHM_LOCKED)) {
      shmem_lock(shp->shm_file, 0, shp->mlock_user);
      p->mode = static_cast<u16>(p->mode & ~SHM_LOCKED);
      shp->mlock_user = nullptr;
      shmem_unlock_mapping(shp->shm_file->f_mapping);
    }
  }
  mutex_unlock(&ids->rw_mutex);
  return err;
}

struct shminfo64 {
  u32 shmmax, shmmin, shmmni, shmseg, shmall, unused[4];
};
struct shminfo_old {
  u32 shmmax, shmmin, shmmni, shmseg, shmall;
};
struct shm_info {
  s32 used_ids;
  u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
struct shmid64_ds {
  ipc64_perm perm;
  u32 segsz, atime, dtime, ctime;
  s32 cpid, lpid;
  u32 nattch, unused[2];
};
struct shmid_ds_old {
  ipc_perm_old perm;
  u32 segsz, atime, dtime, ctime;
  s32 cpid, lpid;
  u16 nattch, unused;
  u32 unused2[2];
};
static_assert(sizeof(shmid64_ds) == 72 && sizeof(shmid_ds_old) == 64 && sizeof(shm_info) == 24);
static_assert(sizeof(shminfo64) == 36 && sizeof(shminfo_old) == 20);

int info_ctl(ipc_namespace* ns, int cmd, int version, u32 buf) {
  ipc_ids* ids = &shm_ids();
  if (cmd == IPC_INFO) {
    shminfo64 info = {};
    info.shmmax = ns->shm_ctlmax;
    info.shmmin = 1;
    info.shmmni = info.shmseg = static_cast<u32>(ns->shm_ctlmni);
    info.shmall = ns->shm_ctlall;
    if (version == IPC_64) {
      if (copy_to_user(buf, &info, sizeof info)) return -EFAULT;
    } else {
      shminfo_old old = {info.shmmax > 0x7FFFFFFFu ? 0x7FFFFFFFu : info.shmmax, info.shmmin, info.shmmni,
                         info.shmseg, info.shmall};
      if (copy_to_user(buf, &old, sizeof old)) return -EFAULT;
    }
  } else {
    shm_info info = {};
    mutex_lock(&ids->rw_mutex);
    info.used_ids = ids->in_use;
    info.shm_tot = ns->shm_tot;
    int seen = 0;
    for (int index = 0; index < IPCMNI && seen < ids->in_use; ++index) {
      auto* p = static_cast<kern_ipc_perm*>(idr_lookup(&ids->ipcs, index));
      if (!p) continue;
      ++seen;
      info.shm_rss += static_cast<u32>(to_segment(p)->shm_file->f_mapping->nrpages);
    }
    mutex_unlock(&ids->rw_mutex);
    if (copy_to_user(buf, &info, sizeof info)) return -EFAULT;
  }
  mutex_lock(&ids->rw_mutex);
  int max = ipc_get_maxid(ids);
  mutex_unlock(&ids->rw_mutex);
  return max < 0 ? 0 : max;
}

int stat_ctl(ipc_namespace* ns, int id, int cmd, int version, u32 buf) {
  ipc_ids* ids = &shm_ids();
  mutex_lock(&ids->rw_mutex);
  kern_ipc_perm* p = cmd == SHM_STAT ? ipc_obtain(ids, id) : ipc_obtain_check(ids, id);
  int result = cmd == SHM_STAT && !IS_ERR(p) ? p->id : 0;
  if (!IS_ERR(p) && ipcperms(ns, p, 0444)) p = static_cast<kern_ipc_perm*>(ERR_PTR(-EACCES));
  if (IS_ERR(p)) {
    mutex_unlock(&ids->rw_mutex);
    return static_cast<int>(PTR_ERR(p));
  }
  shm_segment* shp = to_segment(p);
  shmid64_ds out = {};
  kernel_to_ipc64_perm(p, &out.perm);
  out.segsz = shp->segsz;
  out.atime = shp->atime;
  out.dtime = shp->dtime;
  out.ctime = shp->ctime;
  out.cpid = shp->cpid;
  out.lpid = shp->lpid;
  out.nattch = shp->nattch;
  mutex_unlock(&ids->rw_mutex);
  if (version == IPC_64) return copy_to_user(buf, &out, sizeof out) ? -EFAULT : result;
  shmid_ds_old old = {};
  ipc64_perm_to_ipc_perm(&out.perm, &old.perm);
  old.segsz = out.segsz;
  old.atime = out.atime;
  old.dtime = out.dtime;
  old.ctime = out.ctime;
  old.cpid = out.cpid;
  old.lpid = out.lpid;
  old.nattch = static_cast<u16>(out.nattch);
  return copy_to_user(buf, &old, sizeof old) ? -EFAULT : result;
}

// IPC_SET and IPC_RMID: the owner or an administrator only.
int down_ctl(ipc_namespace* ns, int id, int cmd, int version, u32 buf) {
  ipc64_perm in = {};
  if (cmd == IPC_SET) {
    if (version == IPC_64) {
      shmid64_ds ds;
      if (copy_from_user(&ds, buf, sizeof ds)) return -EFAULT;
      in = ds.perm;
    } else {
      shmid_ds_old ds;
      if (copy_from_user(&ds, buf, sizeof ds)) return -EFAULT;
      in.uid = ds.perm.uid;
      in.gid = ds.perm.gid;
      in.mode = ds.perm.mode;
    }
  }
  ipc_ids* ids = &shm_ids();
  mutex_lock(&ids->rw_mutex);
  kern_ipc_perm* p = ipc_obtain_check(ids, id);
  int err = IS_ERR(p) ? static_cast<int>(PTR_ERR(p)) : ipc_owner_check(p);
  if (!err) {
    shm_segment* shp = to_segment(p);
    if (cmd == IPC_SET) {
      err = ipc_update_perm(&in, p);
      if (!err) shp->ctime = get_seconds();
    } else if (shp->nattch == 0) {
      shm_destroy(ns, shp);
    } else {
      p->mode = static_cast<u16>(p->mode | SHM_DEST);
      p->key = IPC_PRIVATE;  // no longer found by key, still attached
    }
  }
  mutex_unlock(&ids->rw_mutex);
  return err;
}

}  // namespace

s32 sys_shmget(s32 key, u32 size, s32 shmflg) {
  static const ipc_ops ops = {newseg, shm_more_checks};
  ipc_params params = {key, shmflg, static_cast<int>(size)};
  return ipcget(&init_ipc_ns, &shm_ids(), &ops, &params);
}

s32 do_shmat(s32 shmid, u32 shmaddr, s32 shmflg, u32* raddr, u32 shmlba) {
  ipc_namespace* ns = &init_ipc_ns;
  if (shmid < 0) return -EINVAL;
  u32 addr = shmaddr, flags = MAP_SHARED;
  if (addr) {
    if (addr & (shmlba - 1)) {
      if (!(shmflg & SHM_RND)) return -EINVAL;
      addr &= ~(shmlba - 1);
    }
    flags |= MAP_FIXED;
  } else if (shmflg & SHM_REMAP) {
    return -EINVAL;
  }
  u32 prot = PROT_READ, fmode = FM_READ;
  int acc = 0444;
  if (!(shmflg & SHM_RDONLY)) {
    prot |= PROT_WRITE;
    fmode |= FM_WRITE;
    acc = 0666;
  }
  if (shmflg & SHM_EXEC) {
    prot |= PROT_EXEC;
    acc |= 0111;
  }

  ipc_ids* ids = &shm_ids();
  mutex_lock(&ids->rw_mutex);
  kern_ipc_perm* p = ipc_obtain_check(ids, shmid);
  if (!IS_ERR(p) && ipcperms(ns, p, acc)) p = static_cast<kern_ipc_perm*>(ERR_PTR(-EACCES));
  if (IS_ERR(p)) {
    mutex_unlock(&ids->rw_mutex);
    return static_cast<s32>(PTR_ERR(p));
  }
  shm_segment* shp = to_segment(p);
  file* shm_file = get_file(shp->shm_file);
  shp->nattch++;  // keeps the segment while it is mapped unlocked
  u32 size = static_cast<u32>(shm_file->f_inode->i_size);
  mutex_unlock(&ids->rw_mutex);

  s32 err = 0;
  file* f = attach_file(ns, shmid, shm_file, fmode);
  if (IS_ERR(f)) {
    err = static_cast<s32>(PTR_ERR(f));
  } else {
    mm_struct* mm = get_current()->mm;
    u32 populate = 0;
    down_write(&mm->mmap_sem);
    if (addr && !(shmflg & SHM_REMAP) && find_vma_intersection(mm, addr, addr + size)) {
      err = -EINVAL;
    } else {
      u32 mapped = do_mmap_pgoff(f, addr, size, prot, flags, 0, &populate);
      if (is_err_addr(mapped)) err = static_cast<s32>(mapped);
      else *raddr = mapped;
    }
    up_write(&mm->mmap_sem);
    if (!err && populate) mm_populate(*raddr, populate);
    fput(f);
  }
  fput(shm_file);
  end_attach(ns, shmid);
  return err;
}

s32 sys_shmat(s32 shmid, u32 shmaddr, s32 shmflg) {
  u32 addr = 0;
  s32 err = do_shmat(shmid, shmaddr, shmflg, &addr, SHMLBA);
  return err ? err : static_cast<s32>(addr);
}

s32 sys_shmdt(u32 shmaddr) {
  if (shmaddr & ~PAGE_MASK) return -EINVAL;
  mm_struct* mm = get_current()->mm;
  down_write(&mm->mmap_sem);
  s32 ret = -EINVAL;
  u32 size = 0;
  vm_area_struct* vma = find_vma(mm, shmaddr);
  // The first area of the attach that starts its file at shmaddr gives the
  // segment's size; then every later piece of that attach within it goes.
  while (vma) {
    vm_area_struct* next = vma->vm_next;
    if (attach_starts_at(vma, shmaddr)) {
      size = static_cast<u32>(file_inode(vma->vm_file)->i_size);
      do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
      ret = 0;
      vma = next;
      break;
    }
    vma = next;
  }
  size = PAGE_ALIGN(size);
  while (ret == 0 && vma && vma->vm_end - shmaddr <= size) {
    vm_area_struct* next = vma->vm_next;
    if (attach_starts_at(vma, shmaddr)) do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
    vma = next;
  }
  up_write(&mm->mmap_sem);
  return ret;
}

s32 sys_shmctl(s32 shmid, s32 cmd, u32 buf) {
  ipc_namespace* ns = &init_ipc_ns;
  if (cmd < 0 || shmid < 0) return -EINVAL;
  int version = ipc_parse_version(&cmd);
  switch (cmd) {
    case IPC_INFO:
    case SHM_INFO:
      return info_ctl(ns, cmd, version, buf);
    case IPC_STAT:
    case SHM_STAT:
      return stat_ctl(ns, shmid, cmd, version, buf);
    case SHM_LOCK:
    case SHM_UNLOCK:
      return shm_lock_ctl(ns, shmid, cmd);
    case IPC_SET:
    case IPC_RMID:
      return down_ctl(ns, shmid, cmd, version, buf);
    default:
      return -EINVAL;
  }
}

void exit_shm(task_struct* task) {
  ipc_namespace* ns = &init_ipc_ns;
  ipc_ids* ids = &shm_ids();
  if (ids->in_use == 0) return;
  mutex_lock(&ids->rw_mutex);
  int left = ids->in_use;
  for (int index = 0; index < IPCMNI && left > 0; ++index) {
    auto* p = static_cast<kern_ipc_perm*>(idr_lookup(&ids->ipcs, index));
    if (!p) continue;
    --left;
    if (to_segment(p)->creator != task) continue;
    shm_segment* shp = to_segment(p);
    shp->creator = nullptr;
    if (ns->shm_rmid_forced && shp->nattch == 0) shm_destroy(ns, shp);
  }
  mutex_unlock(&ids->rw_mutex);
}

void shm_destroy_orphaned(ipc_namespace* ns) {
  ipc_ids* ids = &ns->ids[IPC_SHM_IDS];
  mutex_lock(&ids->rw_mutex);
  int left = ids->in_use;
  for (int index = 0; index < IPCMNI && left > 0; ++index) {
    auto* p = static_cast<kern_ipc_perm*>(idr_lookup(&ids->ipcs, index));
    if (!p) continue;
    --left;
    if (!to_segment(p)->creator && may_destroy(ns, to_segment(p))) shm_destroy(ns, to_segment(p));
  }
  mutex_unlock(&ids->rw_mutex);
}

void sysvipc_shm_proc_show(seq_file* m, kern_ipc_perm* p) {
  shm_segment* shp = to_segment(p);
  ipc64_perm perm;
  kernel_to_ipc64_perm(p, &perm);
  unsigned long rss = shp->shm_file->f_mapping->nrpages * PAGE_SIZE;
  seq_printf(m, "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10lu %10lu %10lu %10lu %10lu\n", p->key, p->id,
             p->mode, static_cast<unsigned long>(shp->segsz), shp->cpid, shp->lpid,
             static_cast<unsigned long>(shp->nattch), perm.uid, perm.gid, perm.cuid, perm.cgid,
             static_cast<unsigned long>(shp->atime), static_cast<unsigned long>(shp->dtime),
             static_cast<unsigned long>(shp->ctime), rss, 0ul);
}

}  // namespace zelvo
