// The kernel side of the FUSE reply fuzzer: each input is a message a
// daemon writes to /dev/fuse in answer to a request of one of several
// shapes; it goes through the checks of the device write (header, error
// range, lengths against the expected arguments) and, for directory
// reads, through the parsing of the entries. A refusal is fine; a crash,
// hang or read outside the message is not.
//
// Input: byte 0 picks the request shape (LOOKUP, GETATTR, READ, INIT,
// CREATE, READDIR, READDIRPLUS); the rest is the message.
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../fs/fuse/fuse_i.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 MAX_INPUT = 1 + 16 + 8192;

struct shape {
  u32 sizes[2];
  u32 numargs;
  bool argvar;
  int dir;  // 0, or 1 READDIR, 2 READDIRPLUS
};

const shape shapes[] = {
    {{sizeof(fuse_entry_out), 0}, 1, false, 0},
    {{sizeof(fuse_attr_out), 0}, 1, false, 0},
    {{4096, 0}, 1, true, 0},
    {{sizeof(fuse_init_out), 0}, 1, true, 0},
    {{sizeof(fuse_entry_out), sizeof(fuse_open_out)}, 2, false, 0},
    {{4096, 0}, 1, true, 1},
    {{4096, 0}, 1, true, 2},
};

struct fill_state {
  u32 entries;
};

int count_entry(void* buf, const char* name, int namlen, s64, u64, u32) {
  auto* st = static_cast<fill_state*>(buf);
  // Touch every byte of the name: it must lie inside the reply.
  u32 sum = 0;
  for (int i = 0; i < namlen; ++i) sum += static_cast<u8>(name[i]);
  (void)sum;
  return ++st->entries >= 64 ? -1 : 0;
}

void reply_one(const u8* in, u32 len) {
  if (len < 1) return;
  const shape& sh = shapes[in[0] % (sizeof shapes / sizeof shapes[0])];
  const u8* msg = in + 1;
  u32 n = len - 1;
  if (n < sizeof(fuse_out_header)) return;
  fuse_out_header oh;
  memcpy(&oh, msg, sizeof oh);
  // The length field is the writer's claim; the write itself has n bytes.
  oh.len = n;
  if (fuse_check_out_header(&oh, n) != FUSE_OUT_REPLY) return;
  if (oh.error && n != sizeof oh) return;
  fuse_out out = {};
  out.argvar = sh.argvar;
  out.numargs = sh.numargs;
  u8* bufs[2] = {};
  for (u32 i = 0; i < sh.numargs; ++i) {
    bufs[i] = static_cast<u8*>(kzalloc(sh.sizes[i], GFP_KERNEL));
    out.args[i] = {sh.sizes[i], bufs[i]};
  }
  if (!oh.error && fuse_check_reply_len(&out, n) == 0) {
    const u8* at = msg + sizeof oh;
    for (u32 i = 0; i < out.numargs; ++i) {
      memcpy(bufs[i], at, out.args[i].size);
      at += out.args[i].size;
    }
    if (sh.dir) {
      file f = {};
      fill_state st = {};
      const char* page = reinterpret_cast<const char*>(bufs[0]);
      if (sh.dir == 1) parse_dirfile(page, out.args[0].size, &f, &st, count_entry);
      else parse_dirplusfile(page, out.args[0].size, &f, &st, count_entry);
    }
  }
  for (u8* b : bufs) kfree(b);
}

}  // namespace

KTEST(fuzz_fuse, replies) {
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    reply_one(in, static_cast<u32>(len));
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo
