// Start-up and shutdown of the mouse devices, and their parameters: the
// virtual screen absolute devices are scaled to and the longest touch that
// counts as a tap.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

extern u32 mousedev_xres;
extern u32 mousedev_yres;
extern u32 mousedev_tap_time;

int mousedev_init();
void mousedev_exit();

}  // namespace zelvo
