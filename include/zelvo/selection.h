// The console selection: text marked on the foreground console with the
// mouse program's requests, shown inverted, and pasted as typed input.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct tty_struct;
struct vc_data;

extern vc_data* sel_cons;
extern int sel_start, sel_end;

void clear_selection();
int set_selection(u32 arg, tty_struct* tty);
int paste_selection(tty_struct* tty);
int sel_loadlut(u32 arg);
u16 sel_pos(int n);

}  // namespace zelvo
