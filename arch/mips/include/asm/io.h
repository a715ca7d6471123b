// Register access by address. KSEG1 addresses (0xA0000000 + physical) reach
// the SoC's registers uncached; on the board every accessor is one load or
// store of its width. In the hosted build an access whose address is a KSEG1
// register address (physical 0x10000000 to 0x1FFFFFFF) goes to the board's
// device models through the seam; so does an address in mapped kernel space
// that an ioremap of device space above the fixed segments made (the PCI
// windows), at the physical address its page-table entry names. Any other
// address (RAM seen through KSEG0, KSEG1 or a kernel mapping) is memory in
// the kernel window and is reached directly. A register address is never dereferenced.
//
// Every accessor takes the address either as a 32-bit kernel address or as
// a pointer (a cookie from ioremap, ioport_map or pci_iomap).
#pragma once

#include <zelvo/kaddr.h>
#include <zelvo/types.h>
#ifdef ZELVO_HOSTED
#include <zelvo/seam.h>
#endif

// Marks pointers that hold register addresses (cookies); documentation only.
#define __iomem

namespace zelvo {

inline constexpr u32 KSEG0 = 0x80000000u;
inline constexpr u32 KSEG1 = 0xa0000000u;

// The KSEG1 address of a physical register address.
inline u32 KSEG1ADDR(u32 phys) { return (phys & 0x1fffffffu) | KSEG1; }
// The physical address behind a KSEG0 or KSEG1 address.
inline u32 CPHYSADDR(u32 addr) { return addr & 0x1fffffffu; }

// The kernel address of a cookie (0 for none).
inline u32 io_kaddr(const volatile void __iomem* p) { return p ? to_kaddr(const_cast<const void*>(p)) : 0; }

namespace io_detail {

#ifdef ZELVO_HOSTED
// KSEG1 addresses of the SoC's register space: 0xB0000000 to 0xBFFFFFFF.
inline bool is_register(u32 addr) { return (addr & 0xf0000000u) == 0xb0000000u; }
#endif
}  // namespace io_detail

#ifdef ZELVO_HOSTED
// The physical address behind a mapped kernel address that an ioremap of
// device space (not RAM) made, or false: such pages are not memory of the
// kernel window and are reached through the board's bus.
bool ioremap_device_phys(u32 addr, u32* phys);
#endif

namespace io_detail {

template <typename T> inline T load(u32 addr) {
#ifdef ZELVO_HOSTED
  if (is_register(addr)) return static_cast<T>(zs_bus_read(CPHYSADDR(addr), sizeof(T)));
  u32 phys;
  if (addr >= 0xe0000000u && ioremap_device_phys(addr, &phys)) return static_cast<T>(zs_bus_read(phys, sizeof(T)));
  return *from_kaddr<volatile T>(addr);
#else
  return *reinterpret_cast<volatile T*>(static_cast<uintptr_t>(addr));
#endif
}

template <typename T> inline void store(T value, u32 addr) {
#ifdef ZELVO_HOSTED
  if (is_register(addr)) {
    zs_bus_write(CPHYSADDR(addr), sizeof(T), value);
    return;
  }
  u32 phys;
  if (addr >= 0xe0000000u && ioremap_device_phys(addr, &phys)) {
    zs_bus_write(phys, sizeof(T), value);
    return;
  }
  *from_kaddr<volatile T>(addr) = value;
#else
  *reinterpret_cast<volatile T*>(static_cast<uintptr_t>(addr)) = value;
#endif
}

// Orders register accesses with memory: SYNC on the board; the hosted
// board's device models see accesses in program order already.
inline void sync() {
#ifdef ZELVO_TARGET
  __asm__ __volatile__("sync" ::: "memory");
#else
  __asm__ __volatile__("" ::: "memory");
#endif
}

}  // namespace io_detail

// ---- Raw accessors: one access, no ordering, processor byte order --------

inline u8 __raw_readb(u32 addr) { return io_detail::load<u8>(addr); }
inline u16 __raw_readw(u32 addr) { return io_detail::load<u16>(addr); }
inline u32 __raw_readl(u32 addr) { return io_detail::load<u32>(addr); }
inline void __raw_writeb(u8 value, u32 addr) { io_detail::store<u8>(value, addr); }
inline void __raw_writew(u16 value, u32 addr) { io_detail::store<u16>(value, addr); }
inline void __raw_writel(u32 value, u32 addr) { io_detail::store<u32>(value, addr); }

inline u8 __raw_readb(const volatile void __iomem* p) { return __raw_readb(io_kaddr(p)); }
inline u16 __raw_readw(const volatile void __iomem* p) { return __raw_readw(io_kaddr(p)); }
inline u32 __raw_readl(const volatile void __iomem* p) { return __raw_readl(io_kaddr(p)); }
inline void __raw_writeb(u8 value, volatile void __iomem* p) { __raw_writeb(value, io_kaddr(p)); }
inline void __raw_writew(u16 value, volatile void __iomem* p) { __raw_writew(value, io_kaddr(p)); }
inline void __raw_writel(u32 value, volatile void __iomem* p) { __raw_writel(value, io_kaddr(p)); }

// ---- Ordered accessors: a SYNC keeps them in program order with memory ----

template <typename A> inline u8 readb(A addr) {
  u8 v = __raw_readb(addr);
  io_detail::sync();
  return v;
}
template <typename A> inline u16 readw(A addr) {
  u16 v = __raw_readw(addr);
  io_detail::sync();
  return v;
}
template <typename A> inline u32 readl(A addr) {
  u32 v = __raw_readl(addr);
  io_detail::sync();
  return v;
}
template <typename A> inline void writeb(u8 value, A addr) {
  io_detail::sync();
  __raw_writeb(value, addr);
}
template <typename A> inline void writew(u16 value, A addr) {
  io_detail::sync();
  __raw_writew(value, addr);
}
template <typename A> inline void writel(u32 value, A addr) {
  io_detail::sync();
  __raw_writel(value, addr);
}

// ---- String forms: count accesses to one register, buffer advancing ------

template <typename T> inline void __reads(u32 addr, void* buffer, long count) {
  T* p = static_cast<T*>(buffer);
  while (count-- > 0) *p++ = io_detail::load<T>(addr);
}
template <typename T> inline void __writes(u32 addr, const void* buffer, long count) {
  const T* p = static_cast<const T*>(buffer);
  while (count-- > 0) io_detail::store<T>(*p++, addr);
}

inline void readsb(const volatile void __iomem* p, void* b, long n) { __reads<u8>(io_kaddr(p), b, n); }
inline void readsw(const volatile void __iomem* p, void* b, long n) { __reads<u16>(io_kaddr(p), b, n); }
inline void readsl(const volatile void __iomem* p, void* b, long n) { __reads<u32>(io_kaddr(p), b, n); }
inline void writesb(volatile void __iomem* p, const void* b, long n) { __writes<u8>(io_kaddr(p), b, n); }
inline void writesw(volatile void __iomem* p, const void* b, long n) { __writes<u16>(io_kaddr(p), b, n); }
inline void writesl(volatile void __iomem* p, const void* b, long n) { __writes<u32>(io_kaddr(p), b, n); }

// ---- Cookie accessors (lib/iomap.cpp) --------------------------------------

u32 ioread8(const void __iomem* cookie);
u32 ioread16(const void __iomem* cookie);
u32 ioread16be(const void __iomem* cookie);
u32 ioread32(const void __iomem* cookie);
u32 ioread32be(const void __iomem* cookie);
void iowrite8(u8 value, void __iomem* cookie);
void iowrite16(u16 value, void __iomem* cookie);
void iowrite16be(u16 value, void __iomem* cookie);
void iowrite32(u32 value, void __iomem* cookie);
void iowrite32be(u32 value, void __iomem* cookie);

// count accesses to one register; a count of zero or below does nothing.
void ioread8_rep(const void __iomem* cookie, void* buffer, s32 count);
void ioread16_rep(const void __iomem* cookie, void* buffer, s32 count);
void ioread32_rep(const void __iomem* cookie, void* buffer, s32 count);
void iowrite8_rep(void __iomem* cookie, const void* buffer, s32 count);
void iowrite16_rep(void __iomem* cookie, const void* buffer, s32 count);
void iowrite32_rep(void __iomem* cookie, const void* buffer, s32 count);

// Copies count 32-bit words (64-bit units as two words each, lower address
// first) from memory to a register region, one 32-bit store per word.
void __iowrite32_copy(void __iomem* to, const void* from, size_t count);
void __iowrite64_copy(void __iomem* to, const void* from, size_t count);

// ---- The legacy I/O-port space ----------------------------------------------

// The kernel address of port 0; all ones while there is no port space.
extern u32 mips_io_port_base;

// The cookie of a port (0 to 0xffff), or null above the port space.
void __iomem* ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem* cookie);

// ---- Mapping of physical ranges --------------------------------------------

// Cache attributes of a mapping, in the page-protection encoding of the
// processor in use (_CACHE_UNCACHED is 0x200, or 0x400 when the TLB has
// read/execute inhibit).
u32 _cache_uncached();
u32 _cache_cacheable();

// The board's direct windows: a KSEG0 or KSEG1 address for ranges below
// 512 MB, else null. plat_iounmap is non-zero for such a direct address.
void __iomem* plat_ioremap(u32 phys, u32 size, u32 cache_attr);
int plat_iounmap(const volatile void __iomem* addr);
// The general mapping through kernel page tables, when no direct window
// applies.
void __iomem* __ioremap(u32 phys, u32 size, u32 cache_attr);
void __iounmap(const volatile void __iomem* addr);

inline void __iomem* ioremap_prot(u32 phys, u32 size, u32 cache_attr) {
  void __iomem* p = plat_ioremap(phys, size, cache_attr);
  return p ? p : __ioremap(phys, size, cache_attr);
}
inline void __iomem* ioremap_nocache(u32 phys, u32 size) { return ioremap_prot(phys, size, _cache_uncached()); }
inline void __iomem* ioremap(u32 phys, u32 size) { return ioremap_nocache(phys, size); }
inline void __iomem* ioremap_cachable(u32 phys, u32 size) { return ioremap_prot(phys, size, _cache_cacheable()); }
inline void iounmap(const volatile void __iomem* addr) {
  if (!plat_iounmap(addr)) __iounmap(addr);
}

}  // namespace zelvo
