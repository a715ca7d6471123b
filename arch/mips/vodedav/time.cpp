// The peripheral block's free-running counter, the board's clock source.
#include <asm/io.h>
#include <asm/vodedav.h>

namespace zelvo {

namespace {
constexpr u32 PBK_TIMER_COUNT = 0x104007E4;
}

u64 pbk_cs_read() { return __raw_readl(KSEG1ADDR(PBK_TIMER_COUNT)) & 0x3FFFFFFFu; }

}  // namespace zelvo
