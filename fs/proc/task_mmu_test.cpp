// The memory files of a process: maps and smaps of its anonymous, heap and
// stack areas, pagemap entries, clear_refs, and reading and writing its
// memory through mem.
#include <zelvo/errno.h>
#include <zelvo/cred.h>
#include <zelvo/ktest.h>

#include "ktest_pid.h"

namespace zelvo {
namespace {

using ktest::pid_path;
using ktest::proc_child;
using ktest::proc_root_env;
using ktest::read_text;

// The line of text that starts with prefix, copied into line.
bool find_line(const char* text, const char* prefix, char* line, size_t size) {
  size_t n = strlen(prefix);
  for (const char* p = text; *p; p = strchr(p, '\n') + 1) {
    if (!strncmp(p, prefix, n)) {
      const char* end = strchr(p, '\n');
      size_t len = static_cast<size_t>(end - p);
      if (len >= size) len = size - 1;
      memcpy(line, p, len);
      line[len] = 0;
      return true;
    }
    if (!strchr(p, '\n')) break;
  }
  return false;
}

// Writes or reads len bytes at addr through /<pid>/mem.
ssize_t mem_io(proc_root_env& env, s32 pid, u32 addr, char* buf, size_t len, bool write) {
  file* f = ktest::open_path(pid_path(pid, "mem"), O_RDWR);
  if (IS_ERR(f)) return PTR_ERR(f);
  s64 pos = addr;
  ssize_t n = write ? vfs_write(f, env.args.addr(buf), len, &pos) : vfs_read(f, env.args.addr(buf), len, &pos);
  fput(f);
  return n;
}

KTEST(proc_mmu, maps_names_heap_and_stack_and_hides_the_guard_page) {
  proc_root_env env;
  proc_child child({.with_mm = true, .thread = true});
  read_text t;
  KEXPECT(ktest::read_file(pid_path(child.pid(), "maps"), &t) > 0);
  char line[128];
  char prefix[32];
  snprintf(prefix, sizeof(prefix), "%08x-%08x ", child.heap, child.heap + 4096);
  KEXPECT(find_line(t.text, prefix, line, sizeof(line)));
  // The name column starts at 49 after a fill of spaces.
  KEXPECT_EQ(strncmp(line, "10100000-10101000 rw-p 00000000 00:00 0 ", 40), 0);
  KEXPECT_EQ(strspn(line + 40, " "), 9u);
  KEXPECT_STREQ(line + 49, "[heap]");
  // The stack's lowest page is its guard page.
  snprintf(prefix, sizeof(prefix), "%08x-", child.stack + 4096);
  KEXPECT(find_line(t.text, prefix, line, sizeof(line)));
  KEXPECT_EQ(strncmp(line + 17, " rw-p 00000000 00:00 0 ", 23), 0);
  KEXPECT_STREQ(line + 40, "         [stack]");
  // The second thread keeps its stack in the anonymous area.
  snprintf(prefix, sizeof(prefix), "%08x-", child.anon);
  KEXPECT(find_line(t.text, prefix, line, sizeof(line)));
  char stack_name[24];
  snprintf(stack_name, sizeof(stack_name), "[stack:%d]", child.thread()->pid);
  KEXPECT(strstr(line, stack_name) != nullptr);

  char name[48];
  snprintf(name, sizeof(name), "/%d/task/%d/maps", child.pid(), child.thread()->pid);
  KEXPECT(ktest::read_file(name, &t) > 0);
  KEXPECT(find_line(t.text, prefix, line, sizeof(line)));
  KEXPECT(strstr(line, " [stack]") != nullptr);
}

KTEST(proc_mmu, maps_continue_after_the_last_area_shown_across_reads) {
  proc_root_env env;
  proc_child child({.with_mm = true});
  read_text whole, pieces;
  KEXPECT(ktest::read_file(pid_path(child.pid(), "maps"), &whole) > 0);
  file* f = ktest::open_path(pid_path(child.pid(), "maps"));
  KEXPECT(ktest::read_all(f, &pieces, 10) > 0);
  fput(f);
  KEXPECT_STREQ(pieces.text, whole.text);
}

KTEST(proc_mmu, smaps_counts_a_private_page_and_clear_refs_resets_it) {
  proc_root_env env;
  proc_child child({.with_mm = true});
  char* data = env.args.buffer(16, "hello");
  KEXPECT_EQ(mem_io(env, child.pid(), child.anon, data, 5, true), 5);
  read_text t;
  KEXPECT(ktest::read_file(pid_path(child.pid(), "smaps"), &t) > 0);
  char prefix[32];
  snprintf(prefix, sizeof(prefix), "%08x-", child.anon);
  const char* area = strstr(t.text, prefix);
  KEXPECT(area != nullptr);
  if (!area) return;
  char line[128];
  struct {
    const char* prefix;
    const char* expected;
  } rows[] = {
      {"Size:", "Size:                  8 kB"},      {"Rss:", "Rss:                   4 kB"},
      {"Pss:", "Pss:                   4 kB"},       {"Private_Dirty:", "Private_Dirty:         4 kB"},
      {"Anonymous:", "Anonymous:             4 kB"}, {"Swap:", "Swap:                  0 kB"},
      {"VmFlags:", "VmFlags: rd wr mr mw me ac "},
  };
  for (const auto& row : rows) {
    KEXPECT(find_line(area, row.prefix, line, sizeof(line)));
    KEXPECT_STREQ(line, row.expected);
  }

  // Values other than 1 to 3 are refused; 2 clears anonymous areas.
  const char* bad[] = {"4", "abc", "0"};
  for (const char* value : bad) {
    file* f = ktest::open_path(pid_path(child.pid(), "clear_refs"), O_WRONLY);
    s64 pos = 0;
    KEXPECT_EQ(vfs_write(f, env.args(value), strlen(value), &pos), -EINVAL);
    fput(f);
  }
  file* f = ktest::open_path(pid_path(child.pid(), "clear_refs"), O_WRONLY);
  s64 pos = 0;
  KEXPECT_EQ(vfs_write(f, env.args("2\n"), 2, &pos), 2);
  fput(f);
  KEXPECT(ktest::read_file(pid_path(child.pid(), "smaps"), &t) > 0);
  area = strstr(t.text, prefix);
  KEXPECT(find_line(area, "Referenced:", line, sizeof(line)));
  KEXPECT_STREQ(line, "Referenced:            0 kB");
}

KTEST(proc_mmu, pagemap_entries_and_alignment) {
  proc_root_env env;
  proc_child child({.with_mm = true});
  char* data = env.args.buffer(16, "x");
  KEXPECT_EQ(mem_io(env, child.pid(), child.anon, data, 1, true), 1);
  file* f = ktest::open_path(pid_path(child.pid(), "pagemap"));
  auto* words = reinterpret_cast<u64*>(env.args.buffer(32));
  auto read_at = [&](u64 pos, size_t count) {
    f->f_pos = static_cast<s64>(pos);
    return vfs_read(f, env.args.addr(words), count, &f->f_pos);
  };
  KEXPECT_EQ(read_at(4, 8), -EINVAL);
  KEXPECT_EQ(read_at(8, 12), -EINVAL);
  KEXPECT_EQ(read_at(8ull * 0x7FFF8, 8), 0);
  KEXPECT_EQ(f->f_pos, static_cast<s64>(8ull * 0x7FFF8));
  // The written page, the untouched second page, and a page of no area.
  KEXPECT_EQ(read_at(8ull * (child.anon >> 12), 16), 16);
  KEXPECT_EQ(words[0] >> 55, 0x10Cull);  // present, page shift 12
  KEXPECT(static_cast<u32>(words[0]) != 0);
  KEXPECT_EQ(words[1], 0x0600000000000000ull);
  KEXPECT_EQ(read_at(8ull * (0x20000000 >> 12), 8), 8);
  KEXPECT_EQ(words[0], 0x0600000000000000ull);
  // A read across a 4 MB boundary walks both windows.
  KEXPECT_EQ(read_at(8ull * ((0x10400000 >> 12) - 2), 32), 32);
  KEXPECT_EQ(f->f_pos, static_cast<s64>(8ull * ((0x10400000 >> 12) + 2)));
  fput(f);
}

KTEST(proc_mmu, mem_reads_across_pages_and_fails_on_holes) {
  proc_root_env env;
  proc_child child({.with_mm = true});
  char* buf = env.args.buffer(8192);
  for (int i = 0; i < 8192; ++i) buf[i] = static_cast<char>(i * 7);
  KEXPECT_EQ(mem_io(env, child.pid(), child.anon, buf, 8192, true), 8192);
  char* back = env.args.buffer(8192);
  KEXPECT_EQ(mem_io(env, child.pid(), child.anon, back, 8192, false), 8192);
  KEXPECT_EQ(memcmp(buf, back, 8192), 0);
  KEXPECT_EQ(mem_io(env, child.pid(), 0x20000000, back, 16, false), -EIO);
  // Past the end of the area the transfer stops with what was done.
  KEXPECT_EQ(mem_io(env, child.pid(), child.anon + 8192 - 16, back, 64, false), 16);
}

KTEST(proc_mmu, memory_files_refuse_unprivileged_readers_and_gone_processes) {
  proc_root_env env;
  proc_child child({.with_mm = true});
  file* maps = ktest::open_path(pid_path(child.pid(), "maps"));
  file* pagemap = ktest::open_path(pid_path(child.pid(), "pagemap"));
  cred* c = prepare_creds();
  c->uid = c->euid = c->suid = c->fsuid = make_kuid(nullptr, 1000);
  c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
  const cred* old = override_creds(c);
  read_text t;
  KEXPECT_EQ(ktest::read_all(maps, &t), -EACCES);
  KEXPECT_EQ(PTR_ERR(ktest::open_path(pid_path(child.pid(), "mem"))), -EACCES);
  revert_creds(old);
  put_cred(c);
  child.release();
  maps->f_pos = 0;
  KEXPECT_EQ(ktest::read_all(maps, &t), -ESRCH);
  s64 pos = 0;
  KEXPECT_EQ(vfs_read(pagemap, env.args.addr(env.args.buffer(8)), 8, &pos), -ESRCH);
  fput(maps);
  fput(pagemap);
}

}  // namespace
}  // namespace zelvo
