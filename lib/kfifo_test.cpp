// FIFO rings: sizing, a model test of the plain ring, records and DMA lists.
#include <zelvo/errno.h>
#include <zelvo/kfifo.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

KTEST(kfifo, sizing) {
  struct {
    unsigned int count;
    size_t esize;
    int rc;
    u32 mask;
  } cases[] = {
      {5, 1, 0, 7}, {8, 1, 0, 7}, {3, 4, 0, 3}, {2, 2, 0, 1},
      {1, 1, -EINVAL, 0}, {0, 1, -EINVAL, 0}, {0x80000001u, 1, -EINVAL, 0}, {4, 0, -EINVAL, 0},
      {0x8000000u, 1, -ENOMEM, 0},  // more than the heap gives
  };
  for (auto& c : cases) {
    kfifo f;
    KEXPECT_EQ(__kfifo_alloc(&f, c.count, c.esize, GFP_KERNEL), c.rc);
    KEXPECT_EQ(f.mask, c.mask);
    KEXPECT_EQ(f.in, 0u);
    KEXPECT_EQ(f.data == nullptr, c.rc != 0);
    __kfifo_free(&f);
    KEXPECT(f.data == nullptr && f.mask == 0 && f.esize == 0);
  }
  // A caller buffer of 12 elements is used as 8, never more than it holds.
  u32 buf[12];
  kfifo f;
  KEXPECT_EQ(__kfifo_init(&f, buf, sizeof(buf), 4), 0);
  KEXPECT_EQ(f.mask, 7u);
  KEXPECT_EQ(__kfifo_init(&f, buf, 4, 4), -EINVAL);
}

// Random puts, gets and peeks against a plain queue, with the counters
// starting just below their wrap.
KTEST(kfifo, plain_ring_matches_model) {
  kfifo f;
  KASSERT_EQ(__kfifo_alloc(&f, 16, 2, GFP_KERNEL), 0);
  f.in = f.out = 0xfffffff0u;
  u16 model[64];
  u32 head = 0, tail = 0;  // model holds elements [head, tail)
  u32 x = 1;
  u16 next_value = 0;
  for (int step = 0; step < 2000; ++step) {
    x = x * 1103515245u + 12345u;
    u32 count = (x >> 16) % 11;
    u16 buf[10];
    if ((x >> 8) & 1) {
      for (u32 i = 0; i < count; ++i) buf[i] = next_value++;
      u32 stored = __kfifo_in(&f, buf, count);
      u32 room = 16 - (tail - head);
      KASSERT_EQ(stored, count < room ? count : room);
      for (u32 i = 0; i < stored; ++i) model[tail++ % 64] = buf[i];
      next_value = static_cast<u16>(next_value - (count - stored));
    } else {
      bool peek = (x >> 9) & 1;
      u32 got = peek ? __kfifo_out_peek(&f, buf, count) : __kfifo_out(&f, buf, count);
      u32 used = tail - head;
      KASSERT_EQ(got, count < used ? count : used);
      for (u32 i = 0; i < got; ++i) KASSERT_EQ(buf[i], model[(head + i) % 64]);
      if (!peek) head += got;
    }
    KASSERT_EQ(kfifo_len(&f), tail - head);
    KASSERT(kfifo_len(&f) <= 16);
  }
  __kfifo_free(&f);
}

KTEST(kfifo, records) {
  u8 ring[16];
  kfifo f;
  KASSERT_EQ(__kfifo_init(&f, ring, sizeof(ring), 1), 0);
  u8 data[300], out[20];
  for (int i = 0; i < 300; ++i) data[i] = static_cast<u8>(i + 1);

  KEXPECT_EQ(__kfifo_in_r(&f, data, 15, 1), 15u);
  KEXPECT_EQ(__kfifo_in_r(&f, data, 1, 1), 0u);  // full: nothing stored
  KEXPECT_EQ(f.in, 16u);
  KEXPECT_EQ(__kfifo_len_r(&f, 1), 15u);
  KEXPECT_EQ(__kfifo_out_peek_r(&f, out, 20, 1), 15u);
  KEXPECT_EQ(f.out, 0u);
  KEXPECT_EQ(__kfifo_out_r(&f, out, 20, 1), 15u);
  KEXPECT_EQ(memcmp(out, data, 15), 0);
  KEXPECT_EQ(__kfifo_out_r(&f, out, 20, 1), 0u);  // empty

  // A short buffer gets the start of the record; the whole record goes.
  KEXPECT_EQ(__kfifo_in_r(&f, data, 10, 1), 10u);
  KEXPECT_EQ(__kfifo_in_r(&f, data + 10, 3, 1), 3u);
  KEXPECT_EQ(__kfifo_out_r(&f, out, 4, 1), 4u);
  KEXPECT_EQ(memcmp(out, data, 4), 0);
  KEXPECT_EQ(__kfifo_out_r(&f, out, 20, 1), 3u);
  KEXPECT_EQ(memcmp(out, data + 10, 3), 0);

  // A 2-byte header split by the ring's end: low byte at 15, high byte at 0.
  f.in = f.out = 15;
  KEXPECT_EQ(__kfifo_in_r(&f, data, 5, 2), 5u);
  KEXPECT_EQ(ring[15], 5);
  KEXPECT_EQ(ring[0], 0);
  KEXPECT_EQ(__kfifo_len_r(&f, 2), 5u);
  KEXPECT_EQ(__kfifo_out_r(&f, out, 20, 2), 5u);
  KEXPECT_EQ(memcmp(out, data, 5), 0);

  // Read with the wrong header size, a record cannot lead a copy past the ring.
  f.in = f.out = 0;
  KEXPECT_EQ(__kfifo_in_r(&f, data, 3, 1), 3u);
  ring[1] = 0xff;  // the "high byte" a 2-byte reader sees
  u8 wide[300];
  KEXPECT(__kfifo_out_r(&f, wide, sizeof(wide), 2) <= 2u);
  KEXPECT_EQ(kfifo_len(&f), 0u);

  // Longer than a 1-byte header can say: refused, not truncated.
  kfifo big;
  KASSERT_EQ(__kfifo_alloc(&big, 1024, 1, GFP_KERNEL), 0);
  KEXPECT_EQ(__kfifo_in_r(&big, data, 256, 1), 0u);
  KEXPECT_EQ(__kfifo_in_r(&big, data, 255, 1), 255u);
  KEXPECT_EQ(__kfifo_in_r(&big, data, 256, 2), 256u);
  __kfifo_skip_r(&big, 1);
  KEXPECT_EQ(__kfifo_len_r(&big, 2), 256u);
  KEXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
  __kfifo_free(&big);
}

// A ring of two contiguous pages whose free part wraps: two entries.
KTEST(kfifo, dma_lists) {
  kfifo f;
  KASSERT_EQ(__kfifo_alloc(&f, 4096, 2, GFP_KERNEL), 0);  // 8 KB
  u8* data = static_cast<u8*>(f.data);
  f.in = f.out = 4000;
  scatterlist sg[4];
  sg_init_table(sg, 4);
  KASSERT_EQ(__kfifo_dma_in_prepare(&f, sg, 4, 1000), 2u);
  KEXPECT_EQ(sg_virt(&sg[0]), data + 8000);
  KEXPECT_EQ(sg[0].length, 192u);
  KEXPECT_EQ(sg_virt(&sg[1]), data);
  KEXPECT_EQ(sg[1].length, 1808u);
  KEXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 1, 1000), 1u);  // entries used up

  f.in = f.out = 0;
  KEXPECT_EQ(__kfifo_dma_in_prepare(&f, sg, 4, 5000), 1u);  // contiguous pages, one entry
  KEXPECT_EQ(sg[0].length, 8192u);
  KEXPECT_EQ(__kfifo_dma_out_prepare(&f, sg, 4, 10), 0u);  // nothing to send
  __kfifo_free(&f);

  // Records: the device fills the body, the header follows on finish.
  KASSERT_EQ(__kfifo_alloc(&f, 64, 1, GFP_KERNEL), 0);
  KEXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 4, 70, 1), 0u);  // does not fit
  KASSERT_EQ(__kfifo_dma_in_prepare_r(&f, sg, 4, 10, 1), 1u);
  KEXPECT_EQ(sg_virt(&sg[0]), static_cast<u8*>(f.data) + 1);
  memcpy(sg_virt(&sg[0]), "0123456789", 10);
  __kfifo_dma_in_finish_r(&f, 10, 1);
  KEXPECT_EQ(f.in, 11u);
  KASSERT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 4, 10, 1), 1u);
  KEXPECT_EQ(memcmp(sg_virt(&sg[0]), "0123456789", 10), 0);
  KEXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sg, 4, 11, 1), 0u);  // more than is there
  __kfifo_dma_out_finish_r(&f, 1);
  KEXPECT_EQ(kfifo_len(&f), 0u);
  __kfifo_free(&f);
}

}  // namespace
}  // namespace zelvo
