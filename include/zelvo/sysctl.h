// Run-time tunables: the rows that name kernel variables with the handlers
// that turn them into text and back, and the registry of such tables, the
// tree that /proc/sys shows.
#pragma once

#include <asm/atomic.h>
#include <zelvo/rbtree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/types.h>
#include <zelvo/wait.h>

namespace zelvo {

struct ctl_table;
struct completion;

// A row's handler: on a read it produces the variable's text into the user
// buffer, on a write it parses the buffer into the variable; *lenp is the
// buffer's length in and the bytes produced or consumed out, *ppos the file
// position, advanced by the same amount. 0 or a negative error.
using proc_handler = int(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos);

// The optional poll record of a row: an event counter and its waiters.
// Owners call proc_sys_poll_notify after changing the value.
struct ctl_table_poll {
  atomic_t event;
  waitqueue_head wait;
};

// One row. A row with a child table is a directory (mode 0555, no handler);
// a table ends with a row whose procname is null.
struct ctl_table {
  const char* procname;
  void* data;
  int maxlen;  // bytes of the variable; bits for the bitmap handler
  u16 mode;
  ctl_table* child;
  zelvo::proc_handler* proc_handler;
  ctl_table_poll* poll;
  void* extra1;  // minimum for the bounded handlers; null for none
  void* extra2;  // maximum
};

// ---- Generic handlers -------------------------------------------------------

proc_handler proc_dostring;
proc_handler proc_dointvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
// The same over variables of the kernel's unsigned long type (host width in
// the hosted build), shown and bounded as the board's 32-bit words.
proc_handler proc_doulongvec_kernel_minmax;
proc_handler proc_do_large_bitmap;

// Special handlers of the core: the bounded integers that only
// CAP_SYS_ADMIN may write, the kernel's taint flags (bits are only ever
// added), and a referenced process (data points at its pid pointer), shown
// and written by number, that receives ctrl-alt-del.
proc_handler proc_dointvec_minmax_sysadmin;
proc_handler proc_taint;
proc_handler proc_do_cad_pid;
// The file-system counters: files, inodes and dentries in use.
proc_handler proc_nr_files;
proc_handler proc_nr_inodes;
proc_handler proc_nr_dentry;

// Whether the handler is one of the generic ones above that need a
// variable and its size (the registry checks such rows).
bool sysctl_is_generic_handler(proc_handler* handler);

// ---- The registry -----------------------------------------------------------

struct sysctl_root;
struct sysctl_set;
struct sysctl_dir;
struct nsproxy;

// A tree link for one row of a registered table.
struct sysctl_node {
  rb_node node;
  struct ctl_table_header* header;
};

// The registration record of one table (one directory's worth of rows).
// The first four fields share their storage with the RCU record that frees
// the header once nothing refers to it.
struct ctl_table_header {
  union {
    struct {
      ctl_table* table;
      int used;           // callers inside the table
      int count;          // references: the registration and open users
      int registrations;  // what keeps the header registered
    };
    rcu_head rcu;
  };
  completion* unregistering;  // null while live
  ctl_table* ctl_table_arg;   // the table as the registrant passed it
  sysctl_root* root;
  sysctl_set* set;
  sysctl_dir* parent;
  sysctl_node* node;
};

// A directory: its own header (a one-row table naming it) and the rows
// inserted into it from any number of headers, ordered by name.
struct sysctl_dir {
  ctl_table_header header;
  rb_root root;
};

// A set of directories; is_seen tells whether the current process sees it
// (null: always).
struct sysctl_set {
  int (*is_seen)(sysctl_set* set);
  sysctl_dir dir;
};

// A root: its default set, the set-lookup hook for a namespace collection
// and the permissions hook (both null for the main root).
struct sysctl_root {
  sysctl_set default_set;
  sysctl_set* (*lookup)(sysctl_root* root, nsproxy* namespaces);
  int (*permissions)(sysctl_root* root, nsproxy* namespaces, ctl_table* table);
};

// One component of a registration path; an array ends with an empty name.
struct sysctl_path {
  const char* procname;
};

extern sysctl_root sysctl_table_root;
extern const sysctl_path null_path[];

ctl_table_header* register_sysctl(const char* path, ctl_table* table);
ctl_table_header* register_sysctl_paths(const sysctl_path* path, ctl_table* table);
ctl_table_header* register_sysctl_table(ctl_table* table);
ctl_table_header* __register_sysctl_table(sysctl_set* set, const char* path, ctl_table* table);
ctl_table_header* __register_sysctl_paths(sysctl_set* set, const sysctl_path* path, ctl_table* table);
// Waits until nobody is inside the table; null is ignored. May sleep.
void unregister_sysctl_table(ctl_table_header* header);

void setup_sysctl_set(sysctl_set* set, sysctl_root* root, int (*is_seen)(sysctl_set* set));
void retire_sysctl_set(sysctl_set* set);
void register_sysctl_root(sysctl_root* root);
void sysctl_head_put(ctl_table_header* head);
// Counts a change of the row's value and wakes its pollers; null is ignored.
void proc_sys_poll_notify(ctl_table_poll* poll);

// Access bits for sysctl_perm.
inline constexpr int MAY_EXEC = 1, MAY_WRITE = 2, MAY_READ = 4;

// 0 when the current process may access the row as asked, else -EACCES.
int sysctl_perm(sysctl_root* root, ctl_table* table, int op);

// The row at path (components separated by '/', relative to the top of the
// main root's default set), with its header entered (used + 1): the caller
// ends with sysctl_head_finish. -ENOENT when no such row or its table is
// being unregistered, -ENOTDIR when a component before the last is a file.
ctl_table_header* sysctl_lookup_path(const char* path, ctl_table** row);
ctl_table_header* sysctl_head_grab(ctl_table_header* head);
void sysctl_head_finish(ctl_table_header* head);
void sysctl_head_get(ctl_table_header* head);

// A read or write of a row as the /proc/sys file does it: the permission
// (-EPERM when denied), the row's handler (-EINVAL without one); the length
// the handler left, or its error.
ssize_t proc_sys_call_handler(ctl_table_header* head, ctl_table* table, u32 buffer, size_t count, s64* ppos,
                              int write);

// Start-up: registers the kernel's base tables.
void proc_sys_init();
void sysctl_init();

// The binary call over the same tables: 0 or a negative error.
s32 sys_sysctl(u32 args);

}  // namespace zelvo
