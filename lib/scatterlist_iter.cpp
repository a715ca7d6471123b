// Walking scatter-gather lists page by page, and copying between a list and
// a linear buffer.
#include <asm/irqflags.h>
#include <zelvo/pagefault.h>
#include <zelvo/scatterlist.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

unsigned int sg_page_count(const scatterlist* sg) { return PAGE_ALIGN(sg->offset + sg->length) >> PAGE_SHIFT; }

// Interrupts off on this CPU for a scope; only the previous enable bit is
// restored.
class irqs_off {
 public:
  irqs_off() : was_enabled_(!arch_irqs_disabled()) { arch_local_irq_disable(); }
  ~irqs_off() {
    if (!was_enabled_) return;
    write_c0_status(read_c0_status() | ST0_IE);
    irq_enable_hazard();
  }
  irqs_off(const irqs_off&) = delete;
  irqs_off& operator=(const irqs_off&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace

void __sg_page_iter_start(sg_page_iter* piter, scatterlist* sglist, unsigned int nents, unsigned long pgoffset) {
  piter->__pg_advance = 0;
  piter->__nents = nents;
  piter->page = nullptr;
  piter->sg = sglist;
  piter->sg_pgoffset = static_cast<unsigned int>(pgoffset);
}

bool __sg_page_iter_next(sg_page_iter* piter) {
  if (!piter->__nents || !piter->sg) return false;
  piter->sg_pgoffset += static_cast<unsigned int>(piter->__pg_advance);
  piter->__pg_advance = 1;
  while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
    piter->sg_pgoffset -= sg_page_count(piter->sg);
    piter->sg = sg_next(piter->sg);
    if (!--piter->__nents || !piter->sg) return false;
  }
  piter->page = nth_page(sg_page(piter->sg), piter->sg_pgoffset);
  return true;
}

void sg_miter_start(sg_mapping_iter* miter, scatterlist* sgl, unsigned int nents, unsigned int flags) {
  memset(miter, 0, sizeof(*miter));
  __sg_page_iter_start(&miter->piter, sgl, nents, 0);
  WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
  miter->__flags = flags;
}

bool sg_miter_next(sg_mapping_iter* miter) {
  sg_miter_stop(miter);
  if (!miter->__remaining) {
    if (!__sg_page_iter_next(&miter->piter)) return false;
    const scatterlist* sg = miter->piter.sg;
    unsigned int pgoffset = miter->piter.sg_pgoffset;
    miter->__offset = pgoffset ? 0 : sg->offset;
    miter->__remaining = sg->offset + sg->length - (pgoffset << PAGE_SHIFT) - miter->__offset;
    if (miter->__remaining > PAGE_SIZE - miter->__offset) miter->__remaining = PAGE_SIZE - miter->__offset;
  }
  miter->page = miter->piter.page;
  miter->consumed = miter->length = miter->__remaining;
  miter->addr = static_cast<u8*>(page_address(miter->page)) + miter->__offset;
  if (miter->__flags & SG_MITER_ATOMIC) pagefault_disable();
  return true;
}

void sg_miter_stop(sg_mapping_iter* miter) {
  // More taken than offered: warn, and count no more than was there, so the
  // walk cannot run past the piece.
  if (WARN_ON(miter->consumed > miter->length)) miter->consumed = miter->length;
  if (!miter->addr) return;
  miter->__offset += static_cast<unsigned int>(miter->consumed);
  miter->__remaining -= static_cast<unsigned int>(miter->consumed);
  if (miter->__flags & SG_MITER_ATOMIC) pagefault_enable();
  miter->page = nullptr;
  miter->addr = nullptr;
  miter->length = 0;
  miter->consumed = 0;
}

namespace {

size_t sg_copy_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen, bool to_buffer) {
  sg_mapping_iter miter;
  sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG));
  size_t offset = 0;
  {
    irqs_off guard;
    while (sg_miter_next(&miter) && offset < buflen) {
      size_t len = miter.length < buflen - offset ? miter.length : buflen - offset;
      u8* b = static_cast<u8*>(buf) + offset;
      if (to_buffer) memcpy(b, miter.addr, len);
      else memcpy(miter.addr, b, len);
      offset += len;
    }
    sg_miter_stop(&miter);
  }
  return offset;
}

}  // namespace

size_t sg_copy_from_buffer(scatterlist* sgl, unsigned int nents, const void* buf, size_t buflen) {
  return sg_copy_buffer(sgl, nents, const_cast<void*>(buf), buflen, false);
}

size_t sg_copy_to_buffer(scatterlist* sgl, unsigned int nents, void* buf, size_t buflen) {
  return sg_copy_buffer(sgl, nents, buf, buflen, true);
}

}  // namespace zelvo
