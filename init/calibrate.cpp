// The delay-loop constant and its boot option.
#include <zelvo/kernel.h>
#include <zelvo/delay.h>
#include <zelvo/init.h>

namespace zelvo {

// Until the calibration measures it, the constant assumes 4096 loops per tick.
u32 loops_per_jiffy = 1 << 12;
u32 preset_lpj;

namespace {

int lpj_setup(char* str) {
  preset_lpj = static_cast<u32>(simple_strtoul(str, nullptr, 0));
  return 1;
}
__setup("lpj=", lpj_setup);

}  // namespace

}  // namespace zelvo
