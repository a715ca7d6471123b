#include "ktest_crypto.h"
#include "ktest_crypto_proc.h"

#include <zelvo/gfp.h>
#include <zelvo/proc_fs.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

// Two entries: 300 bytes that cross from the first page of a two-page
// block into the second, then 100 bytes of another block.
struct two_entries {
  u8* pages = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, 1));
  u8* other = reinterpret_cast<u8*>(__get_free_pages(GFP_KERNEL, 0));
  scatterlist sg[2];
  two_entries() {
    memset(pages, 0, 2 * PAGE_SIZE);
    memset(other, 0, PAGE_SIZE);
    sg_init_table(sg, 2);
    sg_set_page(&sg[0], virt_to_page(pages), 300, PAGE_SIZE - 100);
    sg_set_buf(&sg[1], other + 16, 100);
  }
  ~two_entries() {
    free_pages(reinterpret_cast<unsigned long>(pages), 1);
    free_pages(reinterpret_cast<unsigned long>(other), 0);
  }
};

KTEST(crypto_scatterwalk, copies_across_pages_and_entries) {
  two_entries t;
  u8 in[400], out[400];
  for (unsigned int i = 0; i < sizeof(in); i++) in[i] = static_cast<u8>(i * 3 + 1);
  // The whole list: split at the page boundary inside the first entry and
  // at the end of the entry.
  scatterwalk_map_and_copy(in, t.sg, 0, 400, 1);
  KEXPECT(!memcmp(t.pages + PAGE_SIZE - 100, in, 300));
  KEXPECT(!memcmp(t.other + 16, in + 300, 100));
  KEXPECT_EQ(t.other[15], 0);
  KEXPECT_EQ(t.other[116], 0);
  scatterwalk_map_and_copy(out, t.sg, 0, 400, 0);
  KEXPECT(!memcmp(out, in, 400));
  // Starting exactly at the end of the first entry begins the second.
  u8 b[10];
  scatterwalk_map_and_copy(b, t.sg, 300, 10, 0);
  KEXPECT(!memcmp(b, in + 300, 10));
  // Within the first entry, from its second page.
  scatterwalk_map_and_copy(b, t.sg, 150, 10, 0);
  KEXPECT(!memcmp(b, in + 150, 10));
  // Nothing to copy touches nothing.
  scatterwalk_map_and_copy(nullptr, t.sg, 0, 0, 1);
  KEXPECT(!memcmp(t.pages + PAGE_SIZE - 100, in, 300));
}

KTEST(crypto_proc, lists_every_registry_entry_with_its_kind) {
  ktest::proc_mnt();
  KASSERT_EQ(crypto_init_proc(), 0);
  static crypto_alg alg = {};
  alg.flags = CRYPTO_ALG_TYPE_CIPHER;
  alg.blocksize = 8;
  alg.priority = 7;
  alg.cipher.min_keysize = 4;
  alg.cipher.max_keysize = 12;
  strlcpy(alg.name, "zt-show", CRYPTO_MAX_ALG_NAME);
  KASSERT_EQ(crypto_register_alg(&alg), 0);

  char* text = ktest::read_proc_crypto(16384);
  KASSERT(text);
  // The newest registration comes first.
  static const char expect[] = "name         : zt-show\n"
                               "driver       : zt-show-generic\n"
                               "module       : kernel\n"
                               "priority     : 7\n"
                               "refcnt       : 1\n"
                               "selftest     : passed\n"
                               "type         : cipher\n"
                               "blocksize    : 8\n"
                               "min keysize  : 4\n"
                               "max keysize  : 12\n"
                               "\n";
  KEXPECT(!strncmp(text, expect, sizeof(expect) - 1));
  kfree(text);
  KEXPECT_EQ(crypto_unregister_alg(&alg), 0);
  crypto_exit_proc();
}

}  // namespace
}  // namespace zelvo
