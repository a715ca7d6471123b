// Buffers of the generic driver: pieces sized from the preferred piece size
// and bounded by the scatter limit, the reserve that shrinks until it fits,
// and a MIPS program moving data through /dev/sg0 by every path.
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/proc_fs.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../fs/proc/ktest_proc.h"
#include "../../fs/ktest_exec.h"
#include "../../kernel/ktest_process.h"
#include "../../fs/ktest_user.h"
#include "ktest_ram_host.h"
#include "scsi_ram_host.h"
#include "sg_buffer.h"

namespace zelvo {
extern proc_dir_entry* proc_scsi;
}

namespace zelvo::ktest {
namespace {

// Puts the preferred piece size back however a test ends.
struct piece_size_restore {
  int saved = sg_scatter_elem_sz;
  ~piece_size_restore() { sg_scatter_elem_sz = saved; }
};

KTEST(sg_buffers, pieces_follow_the_piece_size_and_the_scatter_limit) {
  piece_size_restore restore;
  const struct {
    int n;
    u32 tablesize;
    int piece_size;
    int err;
    u32 bufflen, pieces;
    int order;
    int piece_size_after;
  } cases[] = {
      {-1, 8, 32768, -EFAULT, 0, 0, 0, 32768},
      {0, 8, 32768, 0, 512, 1, 3, 32768},               // an empty buffer still has a block
      {5000, 8, 32768, 0, 5120, 1, 3, 32768},           // rounded up to 512
      {8 * 32768, 8, 32768, 0, 8 * 32768, 8, 3, 32768},  // exactly the scatter limit
      {8 * 32768 + 1, 8, 32768, -ENOMEM, 8 * 32768 + 512, 8, 3, 32768},
      {8192, 8, 1000, 0, 8192, 2, 0, 4096},             // below a page: a page
      {20000, 8, 6000, 0, 20480, 3, 1, 8192},           // a full piece in a larger block
  };
  for (const auto& c : cases) {
    sg_scatter_elem_sz = c.piece_size;
    sg_scatter_hold h = {};
    int err = sg_build_indirect(&h, c.n, c.tablesize, false);
    KEXPECT_EQ(err, c.err);
    if (c.err != -EFAULT) {
      KEXPECT_EQ(h.bufflen, c.bufflen);
      KEXPECT_EQ(h.k_use_sg, c.pieces);
      KEXPECT_EQ(h.page_order, c.order);
      KEXPECT_EQ(h.sglist_len, c.tablesize * sizeof(page*));
    }
    KEXPECT_EQ(sg_scatter_elem_sz, c.piece_size_after);
    sg_remove_scat(&h);
    KEXPECT(h.pages == nullptr && h.k_use_sg == 0);
  }
}

KTEST(sg_buffers, the_reserve_halves_until_it_can_be_built) {
  piece_size_restore restore;
  sg_scatter_elem_sz = 32768;
  const struct {
    int asked;
    u32 tablesize;
    u32 bufflen;
  } cases[] = {
      {65536, 8, 65536},
      {65536, 1, 32768},  // one piece only: half fits
      {100, 4, 4096},     // at least a page
      {-5, 4, 4096},
  };
  for (const auto& c : cases) {
    sg_scatter_hold h = {};
    sg_build_reserve(&h, c.asked, c.tablesize, false);
    KEXPECT_EQ(h.bufflen, c.bufflen);
    // The pages of the buffer are found piece by piece.
    KEXPECT(sg_hold_page(&h, 0) == h.pages[0]);
    KEXPECT(sg_hold_page(&h, h.bufflen - 1) != nullptr);
    KEXPECT(sg_hold_page(&h, h.bufflen) == nullptr);
    sg_remove_scat(&h);
  }
}

// Runs sg_buffers with the given phases on the software host's disk, after
// setup; check then looks at the host and the medium.
template <typename Check, typename Setup = void (*)(scsi_ram_host*)>
void run_phases(const char* phases, Check check, Setup setup = [](scsi_ram_host*) {},
                void (*prepare)() = nullptr) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  setup(host.rh);
  u64 mark = log_mark();
  exec_env env;
  env.prepare = prepare;
  if (!get_fs_type("proc")) proc_root_init();
  programs_namespace ns(env);
  program_run run(env, "sg_buffers", phases);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "");
  if (run.status) KEXPECT_STREQ(log_since(mark), "");
  check(host.rh);
}

// The program's pattern on the medium (its second block).
void expect_pattern(scsi_ram_host* rh) {
  u8 block[512];
  scsi_ram_host_read(rh, 300 * 512 + 512, block, sizeof block);
  for (u32 i = 0; i < sizeof block; ++i) {
    u32 at = 512 + i;
    if (!KEXPECT_EQ(block[i], static_cast<u8>(at * 31 + at / 512))) break;
  }
}

KTEST(sg_buffers, a_program_moves_data_through_the_reserve_and_its_own_buffers) {
  run_phases("1", expect_pattern);
}

// Data written through the mapped reserve reach the medium.
KTEST(sg_buffers, a_program_moves_data_through_the_mapped_reserve) {
  run_phases("2", [](scsi_ram_host* rh) {
    expect_pattern(rh);
    u8 block[4096];
    scsi_ram_host_read(rh, 400 * 512, block, sizeof block);
    KEXPECT(block[0] == 0x5C && block[4095] == 0x5C);
  });
}

// Direct I/O only when allowed, asked for and possible; the data arrive
// either way.
KTEST(sg_buffers, a_program_moves_data_through_its_own_pages_when_allowed) {
  run_phases("4", expect_pattern);
}

KTEST(sg_buffers, a_reply_left_unread_goes_with_the_descriptor) {
  run_phases("8", expect_pattern);
}

// An interrupted SG_IO's reply goes once its command ends, or stays for
// read when the descriptor keeps orphans. The unit stays busy: commands
// end when their time is up, so the interrupted one is still in flight
// when the signal comes.
KTEST(sg_buffers, an_interrupted_sg_io_leaves_an_orphan_that_goes_or_is_kept) {
  run_phases(
      "16", [](scsi_ram_host* rh) { rh->busy_status_left = 0; },
      [](scsi_ram_host* rh) { rh->busy_status_left = -1; });
}

}  // namespace
}  // namespace zelvo::ktest

namespace zelvo::ktest {
namespace {

// The text of /proc/scsi/sg/<name>, empty when there is no such file.
const char* sg_proc_text(const char* name) {
  // Read into kernel memory, as the file's read copies to "user" space.
  static char* text = static_cast<char*>(kmalloc(2048, GFP_KERNEL));
  text[0] = 0;
  proc_dir_entry* sg = nullptr;
  for (proc_dir_entry* de = proc_scsi ? proc_scsi->subdir : nullptr; de; de = de->next)
    if (!strcmp(de->name, "sg")) sg = de;
  for (proc_dir_entry* de = sg ? sg->subdir : nullptr; de; de = de->next) {
    if (strcmp(de->name, name)) continue;
    proc_open_file f(de);
    ssize_t n = f.open_result ? 0 : f.read(text, 2047);
    text[n > 0 ? n : 0] = 0;
  }
  return text;
}

// Without generic devices the dump has its two header lines only; with one
// but no descriptor open it has nothing more either.
KTEST(sg_buffers, the_debug_dump_shows_only_devices_in_use) {
  scsi_up();
  if (!strcmp(sg_proc_text("devices"), "")) {
    KEXPECT_STREQ(sg_proc_text("debug"), "max_active_device=0(origin 1)\n def_reserved_size=32768\n");
  }
  ram_host host;
  KASSERT(host.rh != nullptr);
  const char* dump = sg_proc_text("debug");
  KEXPECT(strncmp(dump, "max_active_device=", 18) == 0);
  KEXPECT(strstr(dump, " def_reserved_size=32768\n") != nullptr);
  KEXPECT(strstr(dump, ">>>") == nullptr);
}

}  // namespace
}  // namespace zelvo::ktest

namespace zelvo::ktest {
namespace {

// The program runs as root without CAP_SYS_RAWIO, which exec cannot give
// back once it is out of the bounding set.
void without_rawio() {
  change_creds([](cred* c) {
    cap_lower(c->cap_bset, CAP_SYS_RAWIO);
    cap_lower(c->cap_effective, CAP_SYS_RAWIO);
    cap_lower(c->cap_permitted, CAP_SYS_RAWIO);
  });
}

KTEST(sg_buffers, tuning_needs_both_capabilities) {
  run_phases(
      "32", [](scsi_ram_host*) {}, [](scsi_ram_host*) {}, without_rawio);
}

}  // namespace
}  // namespace zelvo::ktest
