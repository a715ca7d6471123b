// The VGA text console as far as this board needs it: the platform makes it
// the default display driver, and at start-up, with no adapter described
// in the boot-time screen description, it hands the consoles over to the
// dummy console.
#include <zelvo/vt_kern.h>

namespace zelvo {

namespace {

const char* vgacon_startup() {
  conswitchp = &dummy_con;
  return dummy_con.con_startup();
}

void vgacon_init(vc_data*, int) {}
void vgacon_deinit(vc_data*) {}

}  // namespace

const conswitch vga_con = {
    .owner = nullptr,
    .con_startup = vgacon_startup,
    .con_init = vgacon_init,
    .con_deinit = vgacon_deinit,
};

}  // namespace zelvo
