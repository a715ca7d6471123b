// The registry of sysctl tables, the tree that /proc/sys shows: each
// directory keeps the rows of every table registered into it in one
// red-black tree by name; a table stays usable until its unregistration has
// waited for every caller inside it.
//
// The /proc/sys files and directories over it are in proc_sysctl_files.cpp.
#include <asm/traps.h>
#include <zelvo/completion.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/list.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>

#include "proc_sysctl_internal.h"

namespace zelvo {

namespace {

constexpr u16 MODE_FMT = 0170000, MODE_DIR = 0040000, MODE_LNK = 0120000;
constexpr size_t PATH_MAX = 4096;

bool is_dir_mode(u16 mode) { return (mode & MODE_FMT) == MODE_DIR; }
bool is_link_mode(u16 mode) { return (mode & MODE_FMT) == MODE_LNK; }

// Guards every header's used, count and registration counts, the
// unregistering fields and every directory tree.
spinlock sysctl_lock;

ctl_table root_table[] = {
    {"", nullptr, 0, MODE_DIR | 0555, nullptr, nullptr, nullptr, nullptr, nullptr},
    {},
};

}  // namespace

sysctl_root sysctl_table_root = {
    {nullptr,
     {{{{root_table, 0, 1, 1}},
       nullptr,
       root_table,
       &sysctl_table_root,
       &sysctl_table_root.default_set,
       nullptr,
       nullptr},
      {nullptr}}},
    nullptr,
    nullptr,
};

const sysctl_path null_path[] = {{nullptr}};

namespace {

sysctl_dir* root_dir() { return &sysctl_table_root.default_set.dir; }

completion* unregistered_marker() { return static_cast<completion*>(ERR_PTR(-EINVAL)); }

int namecmp(const char* name1, size_t len1, const char* name2, size_t len2) {
  int cmp = memcmp(name1, name2, len1 < len2 ? len1 : len2);
  if (cmp) return cmp;
  return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
}

ctl_table* row_of(sysctl_node* n) { return &n->header->table[n - n->header->node]; }

// The row named name in dir, with its header; null when absent.
ctl_table* find_entry(ctl_table_header** phead, sysctl_dir* dir, const char* name, size_t namelen) {
  for (rb_node* node = dir->root.rb_node; node;) {
    sysctl_node* n = rb_entry(node, sysctl_node, node);
    ctl_table* entry = row_of(n);
    int cmp = namecmp(name, namelen, entry->procname, strlen(entry->procname));
    if (cmp < 0) {
      node = node->rb_left;
    } else if (cmp > 0) {
      node = node->rb_right;
    } else {
      *phead = n->header;
      return entry;
    }
  }
  return nullptr;
}

// The directory's path for log lines: each component followed by '/',
// starting with the empty name of the top directory.
void dir_path(const sysctl_dir* dir, char* buf, size_t size) {
  const sysctl_dir* chain[32];
  size_t depth = 0;
  for (; dir && depth < 32; dir = dir->header.parent) chain[depth++] = dir;
  size_t len = 0;
  buf[0] = 0;
  while (depth && len < size) {
    int n = snprintf(buf + len, size - len, "%s/", chain[--depth]->header.table[0].procname);
    len += static_cast<size_t>(n);
  }
}

int insert_entry(ctl_table_header* head, ctl_table* entry) {
  rb_node* node = &head->node[entry - head->table].node;
  rb_node** p = &head->parent->root.rb_node;
  rb_node* parent = nullptr;
  size_t namelen = strlen(entry->procname);
  while (*p) {
    parent = *p;
    ctl_table* other = row_of(rb_entry(parent, sysctl_node, node));
    int cmp = namecmp(entry->procname, namelen, other->procname, strlen(other->procname));
    if (cmp < 0) {
      p = &parent->rb_left;
    } else if (cmp > 0) {
      p = &parent->rb_right;
    } else {
      char path[256];
      dir_path(head->parent, path, sizeof(path));
      printk(KERN_ERR "sysctl duplicate entry: %s/%s\n", path, entry->procname);
      return -EEXIST;
    }
  }
  rb_link_node(node, parent, p);
  rb_insert_color(node, &head->parent->root);
  return 0;
}

void erase_entry(ctl_table_header* head, ctl_table* entry) {
  rb_erase(&head->node[entry - head->table].node, &head->parent->root);
}

void init_header(ctl_table_header* head, sysctl_root* root, sysctl_set* set, sysctl_node* node, ctl_table* table) {
  head->table = table;
  head->ctl_table_arg = table;
  head->used = 0;
  head->count = 1;
  head->registrations = 1;
  head->unregistering = nullptr;
  head->root = root;
  head->set = set;
  head->parent = nullptr;
  head->node = node;
  if (node)
    for (ctl_table* entry = table; entry->procname; ++entry, ++node) node->header = head;
}

// Takes the first n rows of the header out of its directory.
void erase_rows(ctl_table_header* head, size_t n) {
  for (size_t i = 0; i < n; ++i) erase_entry(head, &head->table[i]);
}

size_t row_count(const ctl_table* table) {
  size_t n = 0;
  while (table[n].procname) ++n;
  return n;
}

bool use_table(ctl_table_header* p) {
  if (p->unregistering) return false;
  ++p->used;
  return true;
}

void unuse_table(ctl_table_header* p) {
  if (!--p->used && p->unregistering) complete(p->unregistering);
}

void free_head(rcu_head* rcu) { kfree(container_of(rcu, ctl_table_header, rcu)); }

void drop_sysctl_table(ctl_table_header* header);

sysctl_dir* find_subdir(sysctl_dir* dir, const char* name, size_t namelen) {
  ctl_table_header* head;
  ctl_table* entry = find_entry(&head, dir, name, namelen);
  if (!entry) return static_cast<sysctl_dir*>(ERR_PTR(-ENOENT));
  if (!is_dir_mode(entry->mode)) return static_cast<sysctl_dir*>(ERR_PTR(-ENOTDIR));
  return container_of(head, sysctl_dir, header);
}

// The directory of set at the same path as dir.
sysctl_dir* xlate_dir(sysctl_set* set, sysctl_dir* dir) {
  if (!dir->header.parent) return &set->dir;
  sysctl_dir* parent = xlate_dir(set, dir->header.parent);
  if (IS_ERR(parent)) return parent;
  const char* procname = dir->header.table[0].procname;
  return find_subdir(parent, procname, strlen(procname));
}

bool matches_link(const ctl_table* link, const ctl_table* entry, const sysctl_root* link_root) {
  return (is_dir_mode(link->mode) && is_dir_mode(entry->mode)) ||
         (is_link_mode(link->mode) && link->data == link_root);
}

// Whether dir of the default set already has an entry for every row; if
// so, each of them takes a registration.
bool get_links(sysctl_dir* dir, ctl_table* table, sysctl_root* link_root) {
  ctl_table_header* head;
  for (ctl_table* entry = table; entry->procname; ++entry) {
    ctl_table* link = find_entry(&head, dir, entry->procname, strlen(entry->procname));
    if (!link || !matches_link(link, entry, link_root)) return false;
  }
  for (ctl_table* entry = table; entry->procname; ++entry) {
    find_entry(&head, dir, entry->procname, strlen(entry->procname));
    ++head->registrations;
  }
  return true;
}

// A header of link rows, one per row of table, each pointing at link_root.
ctl_table_header* new_links(sysctl_dir* dir, ctl_table* table, sysctl_root* link_root) {
  size_t nr_entries = row_count(table);
  size_t name_bytes = 0;
  for (ctl_table* entry = table; entry->procname; ++entry) name_bytes += strlen(entry->procname) + 1;
  auto* links = static_cast<ctl_table_header*>(kzalloc(
      sizeof(ctl_table_header) + sizeof(sysctl_node) * nr_entries + sizeof(ctl_table) * (nr_entries + 1) + name_bytes,
      GFP_KERNEL));
  if (!links) return nullptr;
  auto* node = reinterpret_cast<sysctl_node*>(links + 1);
  auto* link_table = reinterpret_cast<ctl_table*>(node + nr_entries);
  auto* link_name = reinterpret_cast<char*>(link_table + nr_entries + 1);
  for (ctl_table* link = link_table; table->procname; ++link, ++table) {
    size_t len = strlen(table->procname) + 1;
    memcpy(link_name, table->procname, len);
    link->procname = link_name;
    link->mode = MODE_LNK | 0777;
    link->data = link_root;
    link_name += len;
  }
  init_header(links, dir->header.root, dir->header.set, node, link_table);
  links->registrations = static_cast<int>(nr_entries);
  return links;
}

int insert_header(sysctl_dir* dir, ctl_table_header* header);

// Rows of a set other than the main root's default one are seen through
// links in the default set's directory of the same path.
int insert_links(ctl_table_header* head) {
  sysctl_set* root_set = &sysctl_table_root.default_set;
  if (head->set == root_set) return 0;
  sysctl_dir* core_parent = xlate_dir(root_set, head->parent);
  if (IS_ERR(core_parent)) return 0;
  if (get_links(core_parent, head->table, head->root)) return 0;
  ++core_parent->header.registrations;
  spin_unlock(&sysctl_lock);
  ctl_table_header* links = new_links(core_parent, head->table, head->root);
  spin_lock(&sysctl_lock);
  int err = -ENOMEM;
  if (links) {
    err = 0;
    if (get_links(core_parent, head->table, head->root)) {
      kfree(links);
    } else {
      err = insert_header(core_parent, links);
      if (err) kfree(links);
    }
  }
  drop_sysctl_table(&core_parent->header);
  return err;
}

void put_links(ctl_table_header* header) {
  sysctl_set* root_set = &sysctl_table_root.default_set;
  if (header->set == root_set || !header->parent) return;
  sysctl_dir* core_parent = xlate_dir(root_set, header->parent);
  if (IS_ERR(core_parent)) return;
  for (ctl_table* entry = header->table; entry->procname; ++entry) {
    ctl_table_header* link_head;
    ctl_table* link = find_entry(&link_head, core_parent, entry->procname, strlen(entry->procname));
    if (link && matches_link(link, entry, header->root)) {
      drop_sysctl_table(link_head);
    } else {
      char path[256];
      dir_path(core_parent, path, sizeof(path));
      printk(KERN_ERR "sysctl link missing during unregister: %s/%s\n", path, entry->procname);
    }
  }
}

int insert_header(sysctl_dir* dir, ctl_table_header* header) {
  ++dir->header.registrations;
  header->parent = dir;
  int err = insert_links(header);
  if (err) {
    header->parent = nullptr;
    drop_sysctl_table(&dir->header);
    return err;
  }
  size_t inserted = 0;
  for (ctl_table* entry = header->table; entry->procname; ++entry, ++inserted) {
    err = insert_entry(header, entry);
    if (err) break;
  }
  if (!err) return 0;
  erase_rows(header, inserted);
  put_links(header);
  header->parent = nullptr;
  drop_sysctl_table(&dir->header);
  return err;
}

// Marks the header as going away, waits (without the lock) for the callers
// inside it, and takes its rows out of the tree.
void start_unregistering(ctl_table_header* p) {
  if (p->used) {
    completion wait;
    init_completion(&wait);
    p->unregistering = &wait;
    spin_unlock(&sysctl_lock);
    wait_for_completion(&wait);
    spin_lock(&sysctl_lock);
  } else {
    p->unregistering = unregistered_marker();
  }
  if (p->parent) erase_rows(p, row_count(p->table));
}

// Drops one registration (under the lock); the last one unregisters the
// header and drops its hold on the parent directory in turn.
void drop_sysctl_table(ctl_table_header* header) {
  while (header) {
    sysctl_dir* parent = header->parent;
    if (--header->registrations) return;
    put_links(header);
    start_unregistering(header);
    if (!--header->count) call_rcu(&header->rcu, free_head);
    header = parent ? &parent->header : nullptr;
  }
}

sysctl_dir* new_dir(sysctl_set* set, const char* name, size_t namelen) {
  auto* dir = static_cast<sysctl_dir*>(
      kzalloc(sizeof(sysctl_dir) + sizeof(sysctl_node) + sizeof(ctl_table) * 2 + namelen + 1, GFP_KERNEL));
  if (!dir) return nullptr;
  auto* node = reinterpret_cast<sysctl_node*>(dir + 1);
  auto* table = reinterpret_cast<ctl_table*>(node + 1);
  auto* new_name = reinterpret_cast<char*>(table + 2);
  memcpy(new_name, name, namelen);
  new_name[namelen] = 0;
  table[0].procname = new_name;
  table[0].mode = MODE_DIR | 0555;
  init_header(&dir->header, set->dir.header.root, set, node, table);
  return dir;
}

// The subdirectory name of dir, made when absent, with a registration
// taken on it; the caller's hold on dir is dropped in every case.
sysctl_dir* get_subdir(sysctl_dir* dir, const char* name, size_t namelen) {
  sysctl_set* set = dir->header.set;
  sysctl_dir* made = nullptr;
  spin_lock(&sysctl_lock);
  sysctl_dir* subdir = find_subdir(dir, name, namelen);
  if (IS_ERR(subdir) && PTR_ERR(subdir) == -ENOENT) {
    spin_unlock(&sysctl_lock);
    made = new_dir(set, name, namelen);
    spin_lock(&sysctl_lock);
    subdir = static_cast<sysctl_dir*>(ERR_PTR(-ENOMEM));
    if (made) {
      // Another caller may have made it meanwhile.
      subdir = find_subdir(dir, name, namelen);
      if (IS_ERR(subdir) && PTR_ERR(subdir) == -ENOENT) {
        int err = insert_header(dir, &made->header);
        subdir = err ? static_cast<sysctl_dir*>(ERR_PTR(err)) : made;
      }
    }
  }
  if (!IS_ERR(subdir)) {
    ++subdir->header.registrations;
  } else {
    char path[256];
    dir_path(dir, path, sizeof(path));
    int len = static_cast<int>(namelen);
    printk(KERN_ERR "sysctl could not get directory: %s/%*.*s %ld\n", path, len, len, name, PTR_ERR(subdir));
  }
  drop_sysctl_table(&dir->header);
  if (made) drop_sysctl_table(&made->header);
  spin_unlock(&sysctl_lock);
  return subdir;
}

int sysctl_err(const char* path, const ctl_table* table, const char* problem) {
  printk(KERN_ERR "sysctl table check failed: %s/%s %s\n", path, table->procname, problem);
  return -EINVAL;
}

int sysctl_check_table(const char* path, ctl_table* table) {
  int err = 0;
  for (; table->procname; ++table) {
    if (table->child) err = sysctl_err(path, table, "Not a file");
    if (sysctl_is_generic_handler(table->proc_handler)) {
      if (!table->data) err = sysctl_err(path, table, "No data");
      if (!table->maxlen) err = sysctl_err(path, table, "No maxlen");
    }
    if (!table->proc_handler) err = sysctl_err(path, table, "No proc_handler");
    if (table->mode & ~0666) {
      char problem[24];
      snprintf(problem, sizeof(problem), "bogus .mode 0%o", table->mode);
      err = sysctl_err(path, table, problem);
    }
  }
  return err;
}

int count_subheaders(const ctl_table* table) {
  if (!table || !table->procname) return 1;
  int nr_subheaders = 0;
  int has_files = 0;
  for (const ctl_table* entry = table; entry->procname; ++entry) {
    if (entry->child)
      nr_subheaders += count_subheaders(entry->child);
    else
      has_files = 1;
  }
  return nr_subheaders + has_files;
}

// Appends name and '/' at pos; the new end, or null when the path would
// reach PATH_MAX.
char* append_path(const char* path, char* pos, const char* name) {
  size_t namelen = strlen(name);
  if (static_cast<size_t>(pos - path) + namelen + 2 >= PATH_MAX) return nullptr;
  memcpy(pos, name, namelen);
  pos[namelen] = '/';
  pos[namelen + 1] = 0;
  return pos + namelen + 1;
}

int register_leaf_sysctl_tables(char* path, char* pos, ctl_table_header*** subheader, sysctl_set* set,
                                ctl_table* table) {
  size_t nr_files = 0, nr_dirs = 0;
  for (ctl_table* entry = table; entry->procname; ++entry) (entry->child ? nr_dirs : nr_files)++;
  ctl_table* files = table;
  ctl_table* private_copy = nullptr;
  // Files and directories at one level: the files go into a table of their own.
  if (nr_dirs && nr_files) {
    private_copy = static_cast<ctl_table*>(kcalloc(nr_files + 1, sizeof(ctl_table), GFP_KERNEL));
    if (!private_copy) return -ENOMEM;
    files = private_copy;
    ctl_table* out = files;
    for (ctl_table* entry = table; entry->procname; ++entry)
      if (!entry->child) *out++ = *entry;
  }
  if (nr_files || !nr_dirs) {
    ctl_table_header* header = __register_sysctl_table(set, path, files);
    if (!header) {
      kfree(private_copy);
      return -ENOMEM;
    }
    header->ctl_table_arg = private_copy;
    *(*subheader)++ = header;
  }
  for (ctl_table* entry = table; entry->procname; ++entry) {
    if (!entry->child) continue;
    char* child_pos = append_path(path, pos, entry->procname);
    if (!child_pos) return -ENAMETOOLONG;
    int err = register_leaf_sysctl_tables(path, child_pos, subheader, set, entry->child);
    pos[0] = 0;
    if (err) return err;
  }
  return 0;
}

ctl_table_header** subheaders_of(ctl_table_header* header) { return reinterpret_cast<ctl_table_header**>(header + 1); }

// The row of a link in the set the caller's namespaces see, its header
// entered in place of the link's.
ctl_table* sysctl_follow_link(ctl_table_header** phead, ctl_table* link) {
  auto* root = static_cast<sysctl_root*>(link->data);
  sysctl_set* set = root->lookup ? root->lookup(root, get_current()->nsproxy) : &root->default_set;
  spin_lock(&sysctl_lock);
  ctl_table* entry = nullptr;
  ctl_table_header* head = nullptr;
  sysctl_dir* dir = xlate_dir(set, (*phead)->parent);
  if (!IS_ERR(dir)) {
    entry = find_entry(&head, dir, link->procname, strlen(link->procname));
    if (entry && !use_table(head)) entry = nullptr;
  }
  if (entry) {
    unuse_table(*phead);
    *phead = head;
  }
  spin_unlock(&sysctl_lock);
  return entry;
}

}  // namespace

ctl_table_header* __register_sysctl_table(sysctl_set* set, const char* path, ctl_table* table) {
  size_t nr_entries = row_count(table);
  auto* header = static_cast<ctl_table_header*>(
      kzalloc(sizeof(ctl_table_header) + sizeof(sysctl_node) * nr_entries, GFP_KERNEL));
  if (!header) return nullptr;
  init_header(header, set->dir.header.root, set, reinterpret_cast<sysctl_node*>(header + 1), table);
  if (!sysctl_check_table(path, table)) {
    spin_lock(&sysctl_lock);
    sysctl_dir* dir = &set->dir;
    ++dir->header.registrations;
    spin_unlock(&sysctl_lock);
    for (const char* name = path; dir && !IS_ERR(dir);) {
      while (*name == '/') ++name;
      if (!*name) break;
      const char* next = strchr(name, '/');
      size_t namelen = next ? static_cast<size_t>(next - name) : strlen(name);
      dir = get_subdir(dir, name, namelen);
      name += namelen;
    }
    if (!IS_ERR(dir)) {
      spin_lock(&sysctl_lock);
      int err = insert_header(dir, header);
      drop_sysctl_table(&dir->header);
      spin_unlock(&sysctl_lock);
      if (!err) return header;
    }
  }
  kfree(header);
  dump_stack();
  return nullptr;
}

ctl_table_header* register_sysctl(const char* path, ctl_table* table) {
  return __register_sysctl_table(&sysctl_table_root.default_set, path, table);
}

ctl_table_header* __register_sysctl_paths(sysctl_set* set, const sysctl_path* path, ctl_table* table) {
  ctl_table* ctl_table_arg = table;
  int nr_subheaders = count_subheaders(table);
  auto* new_path = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
  if (!new_path) return nullptr;
  ctl_table_header* header = nullptr;
  char* pos = new_path;
  pos[0] = 0;
  for (const sysctl_path* component = path; pos && component->procname && *component->procname; ++component)
    pos = append_path(new_path, pos, component->procname);
  while (pos && table->procname && table->child && !table[1].procname) {
    pos = append_path(new_path, pos, table->procname);
    table = table->child;
  }
  if (pos && nr_subheaders == 1) {
    header = __register_sysctl_table(set, new_path, table);
    if (header) header->ctl_table_arg = ctl_table_arg;
  } else if (pos) {
    header = static_cast<ctl_table_header*>(
        kzalloc(sizeof(ctl_table_header) + sizeof(ctl_table_header*) * static_cast<size_t>(nr_subheaders), GFP_KERNEL));
    if (header) {
      header->ctl_table_arg = ctl_table_arg;
      ctl_table_header** subheader = subheaders_of(header);
      if (register_leaf_sysctl_tables(new_path, pos, &subheader, set, table)) {
        while (subheader > subheaders_of(header)) {
          ctl_table_header* subh = *--subheader;
          ctl_table* private_copy = subh->ctl_table_arg;
          unregister_sysctl_table(subh);
          kfree(private_copy);
        }
        kfree(header);
        header = nullptr;
      }
    }
  }
  kfree(new_path);
  return header;
}

ctl_table_header* register_sysctl_paths(const sysctl_path* path, ctl_table* table) {
  return __register_sysctl_paths(&sysctl_table_root.default_set, path, table);
}

ctl_table_header* register_sysctl_table(ctl_table* table) { return register_sysctl_paths(null_path, table); }

void unregister_sysctl_table(ctl_table_header* header) {
  if (!header) return;
  int nr_subheaders = count_subheaders(header->ctl_table_arg);
  if (nr_subheaders > 1) {
    ctl_table_header** subheaders = subheaders_of(header);
    for (int i = nr_subheaders - 1; i >= 0; --i) {
      ctl_table_header* subh = subheaders[i];
      ctl_table* private_copy = subh->ctl_table_arg;
      unregister_sysctl_table(subh);
      kfree(private_copy);
    }
    kfree(header);
    return;
  }
  spin_lock(&sysctl_lock);
  drop_sysctl_table(header);
  spin_unlock(&sysctl_lock);
}

void setup_sysctl_set(sysctl_set* set, sysctl_root* root, int (*is_seen)(sysctl_set* set)) {
  memset(set, 0, sizeof(*set));
  set->is_seen = is_seen;
  init_header(&set->dir.header, root, set, nullptr, root_table);
}

void retire_sysctl_set(sysctl_set* set) { WARN(!RB_EMPTY_ROOT(&set->dir.root), "sysctl set still has entries\n"); }

void register_sysctl_root(sysctl_root*) {}

ctl_table_header* sysctl_head_grab(ctl_table_header* head) {
  if (!head) head = &root_dir()->header;
  spin_lock(&sysctl_lock);
  if (!use_table(head)) head = static_cast<ctl_table_header*>(ERR_PTR(-ENOENT));
  spin_unlock(&sysctl_lock);
  return head;
}

void sysctl_head_finish(ctl_table_header* head) {
  if (!head) return;
  spin_lock(&sysctl_lock);
  unuse_table(head);
  spin_unlock(&sysctl_lock);
}

void sysctl_head_get(ctl_table_header* head) {
  spin_lock(&sysctl_lock);
  ++head->count;
  spin_unlock(&sysctl_lock);
}

void sysctl_head_put(ctl_table_header* head) {
  spin_lock(&sysctl_lock);
  if (!--head->count) call_rcu(&head->rcu, free_head);
  spin_unlock(&sysctl_lock);
}

ctl_table_header* sysctl_lookup_path(const char* path, ctl_table** row) {
  ctl_table_header* head = sysctl_head_grab(nullptr);
  ctl_table* entry = root_table;
  for (const char* name = path;;) {
    while (*name == '/') ++name;
    if (!*name) break;
    if (!is_dir_mode(entry->mode)) {
      sysctl_head_finish(head);
      return static_cast<ctl_table_header*>(ERR_PTR(-ENOTDIR));
    }
    const char* next = strchr(name, '/');
    size_t namelen = next ? static_cast<size_t>(next - name) : strlen(name);
    sysctl_dir* dir = container_of(head, sysctl_dir, header);
    ctl_table_header* found = nullptr;
    spin_lock(&sysctl_lock);
    entry = find_entry(&found, dir, name, namelen);
    if (entry && !use_table(found)) entry = nullptr;
    spin_unlock(&sysctl_lock);
    sysctl_head_finish(head);
    if (!entry) return static_cast<ctl_table_header*>(ERR_PTR(-ENOENT));
    head = found;
    if (is_link_mode(entry->mode)) {
      entry = sysctl_follow_link(&head, entry);
      if (!entry) {
        sysctl_head_finish(head);
        return static_cast<ctl_table_header*>(ERR_PTR(-ENOENT));
      }
    }
    name += namelen;
  }
  *row = entry;
  return head;
}

int sysctl_perm(sysctl_root* root, ctl_table* table, int op) {
  int mode = root->permissions ? root->permissions(root, get_current()->nsproxy, table) : table->mode;
  if (uid_eq(current_cred()->euid, GLOBAL_ROOT_UID))
    mode >>= 6;
  else if (in_egroup_p(GLOBAL_ROOT_GID))
    mode >>= 3;
  if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0) return 0;
  return -EACCES;
}

ssize_t proc_sys_call_handler(ctl_table_header* head, ctl_table* table, u32 buffer, size_t count, s64* ppos,
                              int write) {
  head = sysctl_head_grab(head);
  if (IS_ERR(head)) return PTR_ERR(head);
  ssize_t error = -EPERM;
  if (!sysctl_perm(head->root, table, write ? MAY_WRITE : MAY_READ)) {
    error = -EINVAL;
    if (table->proc_handler) {
      size_t res = count;
      error = table->proc_handler(table, write, buffer, &res, ppos);
      if (!error) error = static_cast<ssize_t>(res);
    }
  }
  sysctl_head_finish(head);
  return error;
}

void proc_sys_poll_notify(ctl_table_poll* poll) {
  if (!poll) return;
  atomic_inc(&poll->event);
  wake_up_interruptible(&poll->wait);
}

// ---- What the /proc/sys files walk ------------------------------------------

bool sysctl_header_gone(const ctl_table_header* head) { return head->unregistering != nullptr; }

ctl_table* sysctl_lookup_row(ctl_table_header* dir_head, const char* name, size_t namelen, ctl_table_header** phead) {
  sysctl_dir* dir = container_of(dir_head, sysctl_dir, header);
  ctl_table_header* head = nullptr;
  spin_lock(&sysctl_lock);
  ctl_table* entry = find_entry(&head, dir, name, namelen);
  if (entry && !use_table(head)) entry = nullptr;
  spin_unlock(&sysctl_lock);
  if (entry && is_link_mode(entry->mode)) entry = sysctl_resolve_link(&head, entry);
  if (entry) *phead = head;
  return entry;
}

ctl_table* sysctl_resolve_link(ctl_table_header** phead, ctl_table* link) {
  ctl_table* entry = sysctl_follow_link(phead, link);
  if (!entry) sysctl_head_finish(*phead);
  return entry;
}

namespace {

// The first row at or after node whose header can be entered; entered.
ctl_table* first_usable(rb_node* node, ctl_table_header** phead) {
  for (; node; node = rb_next(node)) {
    sysctl_node* n = rb_entry(node, sysctl_node, node);
    if (use_table(n->header)) {
      *phead = n->header;
      return row_of(n);
    }
  }
  return nullptr;
}

}  // namespace

ctl_table* sysctl_first_row(ctl_table_header* dir_head, ctl_table_header** phead) {
  sysctl_dir* dir = container_of(dir_head, sysctl_dir, header);
  spin_lock(&sysctl_lock);
  ctl_table* entry = first_usable(rb_first(&dir->root), phead);
  spin_unlock(&sysctl_lock);
  return entry;
}

ctl_table* sysctl_next_row(ctl_table_header** phead, ctl_table* entry) {
  ctl_table_header* head = *phead;
  spin_lock(&sysctl_lock);
  ctl_table* next = first_usable(rb_next(&head->node[entry - head->table].node), phead);
  unuse_table(head);
  spin_unlock(&sysctl_lock);
  return next;
}

}  // namespace zelvo
