// Register accessors on cookies, the legacy port space and copies into
// register regions. A cookie is a kernel address; the accessors never look
// at its value and make exactly one access of their width per element.
#include <asm/io.h>

namespace zelvo {

namespace {
u16 swab16(u16 v) { return static_cast<u16>((v << 8) | (v >> 8)); }
u32 swab32(u32 v) { return __builtin_bswap32(v); }
}  // namespace

u32 mips_io_port_base = 0xffffffffu;

u32 ioread8(const void __iomem* c) { return __raw_readb(c); }
u32 ioread16(const void __iomem* c) { return __raw_readw(c); }
u32 ioread16be(const void __iomem* c) { return swab16(__raw_readw(c)); }
u32 ioread32(const void __iomem* c) { return __raw_readl(c); }
u32 ioread32be(const void __iomem* c) { return swab32(__raw_readl(c)); }

void iowrite8(u8 v, void __iomem* c) { __raw_writeb(v, c); }
void iowrite16(u16 v, void __iomem* c) { __raw_writew(v, c); }
void iowrite16be(u16 v, void __iomem* c) { __raw_writew(swab16(v), c); }
void iowrite32(u32 v, void __iomem* c) { __raw_writel(v, c); }
void iowrite32be(u32 v, void __iomem* c) { __raw_writel(swab32(v), c); }

void ioread8_rep(const void __iomem* c, void* buf, s32 n) { readsb(c, buf, n); }
void ioread16_rep(const void __iomem* c, void* buf, s32 n) { readsw(c, buf, n); }
void ioread32_rep(const void __iomem* c, void* buf, s32 n) { readsl(c, buf, n); }
void iowrite8_rep(void __iomem* c, const void* buf, s32 n) { writesb(c, buf, n); }
void iowrite16_rep(void __iomem* c, const void* buf, s32 n) { writesw(c, buf, n); }
void iowrite32_rep(void __iomem* c, const void* buf, s32 n) { writesl(c, buf, n); }

void __iowrite32_copy(void __iomem* to, const void* from, size_t count) {
  u32 dst = io_kaddr(to);
  const u32* src = static_cast<const u32*>(from);
  for (size_t i = 0; i < count; ++i, dst += 4) __raw_writel(src[i], dst);
}

void __iowrite64_copy(void __iomem* to, const void* from, size_t count) {
  __iowrite32_copy(to, from, count * 2);
}

void __iomem* ioport_map(unsigned long port, unsigned int nr) {
  if (port > 0xffff) return nullptr;
  return from_kaddr(mips_io_port_base + static_cast<u32>(port));
}

void ioport_unmap(void __iomem* cookie) {}

}  // namespace zelvo
