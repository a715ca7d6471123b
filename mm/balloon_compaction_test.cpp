// The balloon page list: newest pages leave first, and pages locked by
// someone else are passed over.
#include <zelvo/balloon_compaction.h>
#include <zelvo/err.h>
#include <zelvo/ktest.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>

namespace zelvo {
namespace {

KTEST(balloon, dequeue_takes_the_newest_unlocked_page) {
  int device;
  balloon_dev_info* b = balloon_devinfo_alloc(&device);
  KASSERT(!IS_ERR(b));
  KEXPECT(b->balloon_device == &device);
  page* pages[3];
  for (page*& pg : pages) {
    pg = balloon_page_enqueue(b);
    KASSERT(pg != nullptr);
    KEXPECT(!PageLocked(pg));
  }
  KASSERT(trylock_page(pages[2]));  // busy elsewhere
  page* got = balloon_page_dequeue(b);
  KEXPECT_EQ(got, pages[1]);
  KEXPECT_EQ(page_count(got), 2);  // the allocation's and the caller's
  KEXPECT(!PageLocked(got));
  KEXPECT(PageLocked(pages[2]));

  KASSERT(trylock_page(pages[0]));
  KEXPECT(balloon_page_dequeue(b) == nullptr);  // every page left is busy
  unlock_page(pages[0]);
  unlock_page(pages[2]);
  KEXPECT_EQ(balloon_page_dequeue(b), pages[2]);
  KEXPECT_EQ(balloon_page_dequeue(b), pages[0]);
  KEXPECT(list_empty(&b->pages));
  for (page* pg : pages) {
    put_page(pg);
    __free_page(pg);
  }
  kfree(b);
}

}  // namespace
}  // namespace zelvo
