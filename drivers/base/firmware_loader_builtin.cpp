// The twelve images built into the kernel for the keyspan USB serial
// adapters, whose driver is not part of the image. The real images are not
// ours to ship: each is a placeholder of the real size, made by the
// compiler from its name (a header line naming it, then bytes that depend
// on the name and the offset), so that lookups, sizes and contents can be
// checked end to end.
#include "firmware_loader_internal.h"

namespace zelvo {

namespace {

template <u32 N> struct placeholder {
  u8 bytes[N];
  constexpr explicit placeholder(const char* name) : bytes{} {
    const char header[] = "Zelvo placeholder firmware: ";
    u32 i = 0;
    for (u32 k = 0; header[k] && i < N; ++k) bytes[i++] = static_cast<u8>(header[k]);
    u32 seed = 2166136261u;
    for (u32 k = 0; name[k] && i < N; ++k) {
      bytes[i++] = static_cast<u8>(name[k]);
      seed = (seed ^ static_cast<u8>(name[k])) * 16777619u;
    }
    if (i < N) bytes[i++] = '\n';
    for (; i < N; ++i) {
      seed = seed * 1103515245u + 12345u;
      bytes[i] = static_cast<u8>(seed >> 16);
    }
  }
};

#define PLACEHOLDER(var, name, size) constexpr placeholder<size> var(name)
PLACEHOLDER(mpr, "keyspan/mpr.fw", 4658);
PLACEHOLDER(usa18x, "keyspan/usa18x.fw", 7650);
PLACEHOLDER(usa19, "keyspan/usa19.fw", 4690);
PLACEHOLDER(usa19qi, "keyspan/usa19qi.fw", 4678);
PLACEHOLDER(usa19qw, "keyspan/usa19qw.fw", 7638);
PLACEHOLDER(usa19w, "keyspan/usa19w.fw", 7634);
PLACEHOLDER(usa28, "keyspan/usa28.fw", 7938);
PLACEHOLDER(usa28xa, "keyspan/usa28xa.fw", 7634);
PLACEHOLDER(usa28xb, "keyspan/usa28xb.fw", 7638);
PLACEHOLDER(usa28x, "keyspan/usa28x.fw", 7634);
PLACEHOLDER(usa49w, "keyspan/usa49w.fw", 7938);
PLACEHOLDER(usa49wlc, "keyspan/usa49wlc.fw", 7946);
#undef PLACEHOLDER

template <u32 N> constexpr builtin_fw entry(const char* name, const placeholder<N>& p) { return {name, p.bytes, N}; }

}  // namespace

const builtin_fw __start_builtin_fw[] = {
    entry("keyspan/mpr.fw", mpr),         entry("keyspan/usa18x.fw", usa18x),
    entry("keyspan/usa19.fw", usa19),     entry("keyspan/usa19qi.fw", usa19qi),
    entry("keyspan/usa19qw.fw", usa19qw), entry("keyspan/usa19w.fw", usa19w),
    entry("keyspan/usa28.fw", usa28),     entry("keyspan/usa28xa.fw", usa28xa),
    entry("keyspan/usa28xb.fw", usa28xb), entry("keyspan/usa28x.fw", usa28x),
    entry("keyspan/usa49w.fw", usa49w),   entry("keyspan/usa49wlc.fw", usa49wlc),
};
const builtin_fw* const builtin_fw_end = __start_builtin_fw + sizeof(__start_builtin_fw) / sizeof(builtin_fw);

}  // namespace zelvo
