// The architecture's start-up step: from the firmware hand-off to a command
// line with its early options run. Probing the CPU and building the memory
// map, paging and the caches join this sequence with the memory manager.
#include <asm/setup.h>
#include <asm/tlx_console.h>
#include <asm/vodedav.h>
#include <zelvo/init.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

char builtin_cmdline[COMMAND_LINE_SIZE] = "bmem=232M ubi.mtd=0 root=ubi0:rootfs rootfstype=ubifs rw rootflags=sync";
char command_line[COMMAND_LINE_SIZE];

}  // namespace

void setup_arch(char** cmdline_p) {
  tlx_early_bind();
  setup_early_printk();
  plat_mem_setup();

  strlcpy(boot_command_line, builtin_cmdline, COMMAND_LINE_SIZE);
  strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
  *cmdline_p = command_line;

  parse_early_param();
}

}  // namespace zelvo
