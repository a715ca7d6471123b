// The small information files of a process: its argument and environment
// areas, auxiliary vector, limits, personality, wait channel, command name,
// whole memory, out-of-memory score and adjustments, core-dump filter, and
// the links to its working directory, root and executable.
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/kallsyms.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/oom.h>
#include <zelvo/printk.h>
#include <zelvo/ptrace.h>
#include <zelvo/read_write.h>
#include <zelvo/seq_file.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>

#include "base.h"

namespace zelvo {

namespace {

constexpr u32 PAGE_BYTES = 4096;

char* alloc_page_buffer() { return reinterpret_cast<char*>(__get_free_page(GFP_KERNEL)); }
void free_page_buffer(char* p) { free_page(reinterpret_cast<unsigned long>(p)); }

// Copies at most limit bytes of a user write into a zeroed buffer of
// limit + 1 bytes; -EFAULT when the copy fails.
int copy_small_write(char* buffer, size_t limit, u32 buf, size_t* count) {
  memset(buffer, 0, limit + 1);
  if (*count > limit) *count = limit;
  return copy_from_user(buffer, buf, static_cast<u32>(*count)) ? -EFAULT : 0;
}

}  // namespace

// ---- Links ----------------------------------------------------------------------------

namespace {

int get_fs_path(dentry* d, path* result, bool root) {
  task_struct* task = get_proc_task(d->d_inode);
  if (!task) return -ENOENT;
  int ret = -ENOENT;
  task_lock(task);
  if (task->fs) {
    if (root) {
      get_fs_root(task->fs, result);
    } else {
      get_fs_pwd(task->fs, result);
    }
    ret = 0;
  }
  task_unlock(task);
  put_task_struct(task);
  return ret;
}

}  // namespace

int proc_cwd_link(dentry* d, path* result) { return get_fs_path(d, result, false); }
int proc_root_link(dentry* d, path* result) { return get_fs_path(d, result, true); }

int proc_exe_link(dentry* d, path* result) {
  task_struct* task = get_proc_task(d->d_inode);
  if (!task) return -ENOENT;
  mm_struct* mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm) return -ENOENT;
  int ret = -ENOENT;
  down_read(&mm->mmap_sem);
  if (mm->exe_file) {
    *result = mm->exe_file->f_path;
    path_get(result);
    ret = 0;
  }
  up_read(&mm->mmap_sem);
  mmput(mm);
  return ret;
}

// ---- Info files -----------------------------------------------------------------------

int proc_pid_cmdline(task_struct* task, char* buffer) {
  mm_struct* mm = get_task_mm(task);
  if (!mm) return 0;
  int res = 0;
  if (mm->arg_end) {
    u32 len = mm->arg_end - mm->arg_start;
    if (len > PAGE_BYTES) len = PAGE_BYTES;
    res = access_process_vm(task, mm->arg_start, buffer, static_cast<int>(len), 0);
    // A program that rewrote its argument area may have run it into the
    // environment: the text then ends at the first NUL.
    if (res > 0 && buffer[res - 1] != '\0' && len < PAGE_BYTES) {
      len = static_cast<u32>(strnlen(buffer, static_cast<size_t>(res)));
      if (len < static_cast<u32>(res)) {
        res = static_cast<int>(len);
      } else {
        len = mm->env_end - mm->env_start;
        if (len > PAGE_BYTES - static_cast<u32>(res)) len = PAGE_BYTES - static_cast<u32>(res);
        res += access_process_vm(task, mm->env_start, buffer + res, static_cast<int>(len), 0);
        res = static_cast<int>(strnlen(buffer, static_cast<size_t>(res)));
      }
    }
  }
  mmput(mm);
  return res;
}

int proc_pid_auxv(task_struct* task, char* buffer) {
  mm_struct* mm = mm_access(task, PTRACE_MODE_READ);
  if (IS_ERR(mm)) return static_cast<int>(PTR_ERR(mm));
  if (!mm) return 0;
  u32 nwords = 0;
  do {
    nwords += 2;
  } while (mm->saved_auxv[nwords - 2] != 0 && nwords < AT_VECTOR_SIZE);
  u32 res = nwords * static_cast<u32>(sizeof(mm->saved_auxv[0]));
  memcpy(buffer, mm->saved_auxv, res);
  mmput(mm);
  return static_cast<int>(res);
}

namespace {

struct limit_name {
  const char* name;
  const char* unit;
};

const limit_name lnames[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},      {"Max file size", "bytes"},
    {"Max data size", "bytes"},       {"Max stack size", "bytes"},
    {"Max core file size", "bytes"},  {"Max open files", "files"},
    {"Max address space", "bytes"},   {"Max resident set", "bytes"},
    {"Max processes", "processes"},   {"Max locked memory", "bytes"},
    {"Max file locks", "locks"},      {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},   {"Max nice priority", nullptr},
    {"Max realtime priority", nullptr}, {"Max realtime timeout", "us"},
};

}  // namespace

int proc_pid_limits(task_struct* task, char* buffer) {
  struct rlimit rlim[RLIM_NLIMITS];
  u32 flags;
  if (!__lock_task_sighand(task, &flags)) return 0;
  memcpy(rlim, task->signal->rlim, sizeof(rlim));
  unlock_task_sighand(task, &flags);
  int count = snprintf(buffer, PAGE_BYTES, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
  for (int i = 0; i < RLIM_NLIMITS; ++i) {
    auto left = [&] { return static_cast<size_t>(PAGE_BYTES - static_cast<u32>(count)); };
    if (rlim[i].rlim_cur == RLIM_INFINITY) {
      count += snprintf(buffer + count, left(), "%-25s %-20s ", lnames[i].name, "unlimited");
    } else {
      count += snprintf(buffer + count, left(), "%-25s %-20u ", lnames[i].name, rlim[i].rlim_cur);
    }
    if (rlim[i].rlim_max == RLIM_INFINITY) {
      count += snprintf(buffer + count, left(), "%-20s ", "unlimited");
    } else {
      count += snprintf(buffer + count, left(), "%-20u ", rlim[i].rlim_max);
    }
    if (lnames[i].unit) {
      count += snprintf(buffer + count, left(), "%-10s\n", lnames[i].unit);
    } else {
      count += snprintf(buffer + count, left(), "\n");
    }
  }
  return count;
}

int proc_pid_wchan(task_struct* task, char* buffer) {
  unsigned long wchan = get_wchan(task);
  char symname[KSYM_NAME_LEN];
  if (lookup_symbol_name(wchan, symname) < 0) {
    if (!ptrace_may_access(task, PTRACE_MODE_READ)) return 0;
    return snprintf(buffer, PAGE_BYTES, "%lu", wchan);
  }
  return snprintf(buffer, PAGE_BYTES, "%s", symname);
}

int proc_oom_score(task_struct* task, char* buffer) {
  unsigned long totalpages = totalram_pages + static_cast<unsigned long>(total_swap_pages);
  unsigned long points = 0;
  read_lock(&tasklist_lock);
  if (task->pids[PIDTYPE_PID].pid && totalpages)
    points = oom_badness(task, nullptr, nullptr, totalpages) * 1000 / totalpages;
  read_unlock(&tasklist_lock);
  return snprintf(buffer, PAGE_BYTES, "%lu\n", points);
}

int proc_pid_personality(seq_file* m, pid_ns*, pid*, task_struct* task) {
  int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
  if (err) return err;
  if (ptrace_may_access(task, PTRACE_MODE_ATTACH)) {
    seq_printf(m, "%08x\n", task->personality);
  } else {
    err = -EPERM;
  }
  mutex_unlock(&task->signal->cred_guard_mutex);
  return err;
}

// ---- environ and mem ------------------------------------------------------------------

namespace {

// Keeps the address space's record (not its users) for the open file.
int __mem_open(inode* ino, file* f, u32 mode) {
  task_struct* task = get_proc_task(ino);
  if (!task) return -ESRCH;
  mm_struct* mm = mm_access(task, mode);
  put_task_struct(task);
  if (IS_ERR(mm)) return static_cast<int>(PTR_ERR(mm));
  if (mm) {
    atomic_inc(&mm->mm_count);
    mmput(mm);
  }
  f->private_data = mm;
  return 0;
}

int mem_open(inode* ino, file* f) {
  int ret = __mem_open(ino, f, PTRACE_MODE_ATTACH);
  // Positions at or above 2^31 are addresses too.
  f->f_mode |= FM_UNSIGNED_OFFSET;
  return ret;
}

int environ_open(inode* ino, file* f) { return __mem_open(ino, f, PTRACE_MODE_READ); }

int mem_release(inode*, file* f) {
  auto* mm = static_cast<mm_struct*>(f->private_data);
  if (mm) mmdrop(mm);
  return 0;
}

// Takes a user of the address space unless it has none left (its process
// has exited).
bool mm_get_user(mm_struct* mm) {
  int users = atomic_read(&mm->mm_users);
  while (users) {
    if (__atomic_compare_exchange_n(&mm->mm_users.counter, &users, users + 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED))
      return true;
  }
  return false;
}

ssize_t mem_rw(file* f, u32 buf, size_t count, s64* ppos, bool write) {
  auto* mm = static_cast<mm_struct*>(f->private_data);
  if (!mm) return 0;
  char* page = alloc_page_buffer();
  if (!page) return -ENOMEM;
  ssize_t copied = 0;
  u32 addr = static_cast<u32>(*ppos);
  if (mm_get_user(mm)) {
    while (count > 0) {
      int this_len = count < PAGE_BYTES ? static_cast<int>(count) : static_cast<int>(PAGE_BYTES);
      if (write && copy_from_user(page, buf, static_cast<u32>(this_len))) {
        copied = -EFAULT;
        break;
      }
      this_len = access_remote_vm(mm, addr, page, this_len, write);
      if (!this_len) {
        if (!copied) copied = -EIO;
        break;
      }
      if (!write && copy_to_user(buf, page, static_cast<u32>(this_len))) {
        copied = -EFAULT;
        break;
      }
      buf += static_cast<u32>(this_len);
      addr += static_cast<u32>(this_len);
      copied += this_len;
      count -= static_cast<size_t>(this_len);
    }
    *ppos = addr;
    mmput(mm);
  }
  free_page_buffer(page);
  return copied;
}

ssize_t mem_read(file* f, u32 buf, size_t count, s64* ppos) { return mem_rw(f, buf, count, ppos, false); }
ssize_t mem_write(file* f, u32 buf, size_t count, s64* ppos) { return mem_rw(f, buf, count, ppos, true); }

ssize_t environ_read(file* f, u32 buf, size_t count, s64* ppos) {
  auto* mm = static_cast<mm_struct*>(f->private_data);
  if (!mm) return 0;
  char* page = alloc_page_buffer();
  if (!page) return -ENOMEM;
  ssize_t ret = 0;
  u32 src = static_cast<u32>(*ppos);
  if (mm_get_user(mm)) {
    while (count > 0) {
      if (src >= mm->env_end - mm->env_start) break;
      u32 left = mm->env_end - mm->env_start - src;
      size_t this_len = count < PAGE_BYTES ? count : PAGE_BYTES;
      if (this_len > left) this_len = left;
      int got = access_remote_vm(mm, mm->env_start + src, page, static_cast<int>(this_len), 0);
      // Bytes already copied by this call are kept; a failure after them
      // ends the read with what was copied.
      if (got <= 0) break;
      if (copy_to_user(buf, page, static_cast<u32>(got))) {
        ret = -EFAULT;
        break;
      }
      ret += got;
      src += static_cast<u32>(got);
      buf += static_cast<u32>(got);
      count -= static_cast<size_t>(got);
    }
    *ppos = src;
    mmput(mm);
  }
  free_page_buffer(page);
  return ret;
}

// ---- comm -----------------------------------------------------------------------------

int comm_show(seq_file* m, void*) {
  auto* ino = static_cast<inode*>(m->priv);
  task_struct* p = get_proc_task(ino);
  if (!p) return -ESRCH;
  char comm[TASK_COMM_LEN];
  task_lock(p);
  memcpy(comm, p->comm, TASK_COMM_LEN);
  task_unlock(p);
  comm[TASK_COMM_LEN - 1] = 0;
  seq_printf(m, "%s\n", comm);
  put_task_struct(p);
  return 0;
}

int comm_open(inode* ino, file* f) { return single_open(f, comm_show, ino); }

ssize_t comm_write(file* f, u32 buf, size_t count, s64*) {
  char buffer[TASK_COMM_LEN];
  if (copy_small_write(buffer, TASK_COMM_LEN - 1, buf, &count)) return -EFAULT;
  task_struct* p = get_proc_task(file_inode(f));
  if (!p) return -ESRCH;
  ssize_t ret = static_cast<ssize_t>(count);
  if (same_thread_group(get_current(), p)) {
    task_lock(p);
    strlcpy(p->comm, buffer, TASK_COMM_LEN);
    task_unlock(p);
  } else {
    ret = -EINVAL;
  }
  put_task_struct(p);
  return ret;
}

// ---- OOM adjustments ------------------------------------------------------------------

constexpr int OOM_SCORE_ADJ_MIN = -1000;
constexpr int OOM_SCORE_ADJ_MAX = 1000;
constexpr int OOM_DISABLE = -17;
constexpr int OOM_ADJUST_MIN = -16;
constexpr int OOM_ADJUST_MAX = 15;

ssize_t read_number(u32 buf, size_t count, s64* ppos, const char* fmt, int value) {
  char buffer[24];
  int len = snprintf(buffer, sizeof(buffer), fmt, value);
  return simple_read_from_buffer(buf, count, ppos, buffer, static_cast<size_t>(len));
}

ssize_t oom_adj_read(file* f, u32 buf, size_t count, s64* ppos) {
  task_struct* task = get_proc_task(file_inode(f));
  if (!task) return -ESRCH;
  int oom_adj = OOM_ADJUST_MIN;
  u32 flags;
  if (__lock_task_sighand(task, &flags)) {
    int adj = task->signal->oom_score_adj;
    oom_adj = adj == OOM_SCORE_ADJ_MAX ? OOM_ADJUST_MAX : adj * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
    unlock_task_sighand(task, &flags);
  }
  put_task_struct(task);
  return read_number(buf, count, ppos, "%d\n", oom_adj);
}

ssize_t oom_score_adj_read(file* f, u32 buf, size_t count, s64* ppos) {
  task_struct* task = get_proc_task(file_inode(f));
  if (!task) return -ESRCH;
  int adj = OOM_SCORE_ADJ_MIN;
  u32 flags;
  if (__lock_task_sighand(task, &flags)) {
    adj = task->signal->oom_score_adj;
    unlock_task_sighand(task, &flags);
  }
  put_task_struct(task);
  return read_number(buf, count, ppos, "%hd\n", adj);
}

// Parses a written integer in any base: 0 or the parse error.
int parse_written_int(u32 buf, size_t* count, int* value) {
  char buffer[13];
  if (copy_small_write(buffer, 12, buf, count)) return -EFAULT;
  return kstrtoint(strim(buffer), 0, value);
}

// Stores a new adjustment into the process of the file after the common
// checks; legacy tells the old interface, which leaves the minimum alone.
ssize_t store_oom_score_adj(file* f, int adj, bool legacy) {
  task_struct* task = get_proc_task(file_inode(f));
  if (!task) return -ESRCH;
  ssize_t err = 0;
  u32 flags;
  task_lock(task);
  bool has_mm = task->mm != nullptr;
  task_unlock(task);
  if (!has_mm) {
    err = -EINVAL;
  } else if (!__lock_task_sighand(task, &flags)) {
    err = -ESRCH;
  } else {
    signal_struct* sig = task->signal;
    s16 floor = legacy ? sig->oom_score_adj : sig->oom_score_adj_min;
    if (adj < floor && !capable(CAP_SYS_RESOURCE)) {
      err = -EACCES;
    } else {
      if (legacy) {
        static bool warned;
        if (!warned) {
          warned = true;
          printk(KERN_WARNING "%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
                 get_current()->comm, get_current()->pid, task->pid, task->pid);
        }
      }
      sig->oom_score_adj = static_cast<s16>(adj);
      if (!legacy && has_capability_noaudit(get_current(), CAP_SYS_RESOURCE))
        sig->oom_score_adj_min = static_cast<s16>(adj);
    }
    unlock_task_sighand(task, &flags);
  }
  put_task_struct(task);
  return err;
}

ssize_t oom_adj_write(file* f, u32 buf, size_t count, s64*) {
  int oom_adj;
  int err = parse_written_int(buf, &count, &oom_adj);
  if (err) return err;
  if ((oom_adj < OOM_ADJUST_MIN || oom_adj > OOM_ADJUST_MAX) && oom_adj != OOM_DISABLE) return -EINVAL;
  int adj = oom_adj == OOM_ADJUST_MAX ? OOM_SCORE_ADJ_MAX : oom_adj * OOM_SCORE_ADJ_MAX / -OOM_DISABLE;
  ssize_t ret = store_oom_score_adj(f, adj, true);
  return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t oom_score_adj_write(file* f, u32 buf, size_t count, s64*) {
  int adj;
  int err = parse_written_int(buf, &count, &adj);
  if (err) return err;
  if (adj < OOM_SCORE_ADJ_MIN || adj > OOM_SCORE_ADJ_MAX) return -EINVAL;
  ssize_t ret = store_oom_score_adj(f, adj, false);
  return ret ? ret : static_cast<ssize_t>(count);
}

// ---- coredump_filter ------------------------------------------------------------------

constexpr u32 MMF_DUMP_FILTER_SHIFT = 2;
constexpr u32 MMF_DUMP_FILTER_BITS = 7;
constexpr u32 MMF_DUMP_FILTER_MASK = ((1u << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMP_FILTER_SHIFT;

ssize_t proc_coredump_filter_read(file* f, u32 buf, size_t count, s64* ppos) {
  task_struct* task = get_proc_task(file_inode(f));
  if (!task) return -ESRCH;
  mm_struct* mm = get_task_mm(task);
  ssize_t ret = 0;
  if (mm) {
    char buffer[16];
    int len = snprintf(buffer, sizeof(buffer), "%08x\n", (mm->mm_flags & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT);
    mmput(mm);
    ret = simple_read_from_buffer(buf, count, ppos, buffer, static_cast<size_t>(len));
  }
  put_task_struct(task);
  return ret;
}

ssize_t proc_coredump_filter_write(file* f, u32 buf, size_t count, s64*) {
  char buffer[13];
  if (copy_small_write(buffer, 12, buf, &count)) return -EFAULT;
  char* end;
  u32 val = static_cast<u32>(simple_strtoul(buffer, &end, 0));
  if (end == buffer) return -EINVAL;
  if (*end == '\n') end++;
  task_struct* task = get_proc_task(file_inode(f));
  if (!task) return -ESRCH;
  mm_struct* mm = get_task_mm(task);
  if (mm) {
    for (u32 i = 0; i < MMF_DUMP_FILTER_BITS; ++i) {
      u32 bit = 1u << (i + MMF_DUMP_FILTER_SHIFT);
      if (val & (1u << i)) {
        __atomic_fetch_or(&mm->mm_flags, bit, __ATOMIC_RELAXED);
      } else {
        __atomic_fetch_and(&mm->mm_flags, ~bit, __ATOMIC_RELAXED);
      }
    }
    mmput(mm);
  }
  put_task_struct(task);
  return end - buffer;
}

}  // namespace

const file_operations proc_environ_operations = {
    .llseek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mem_release,
};

const file_operations proc_mem_operations = {
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

const file_operations proc_pid_set_comm_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = comm_write,
    .open = comm_open,
    .release = single_release,
};

const file_operations proc_oom_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_adj_read,
    .write = oom_adj_write,
};

const file_operations proc_oom_score_adj_operations = {
    .llseek = default_llseek,
    .read = oom_score_adj_read,
    .write = oom_score_adj_write,
};

const file_operations proc_coredump_filter_operations = {
    .llseek = generic_file_llseek,
    .read = proc_coredump_filter_read,
    .write = proc_coredump_filter_write,
};

}  // namespace zelvo
