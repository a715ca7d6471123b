// What terminal drivers call to hand received bytes to the line discipline:
// insert them (with a flag each) into the port's flip buffers, then push.
#pragma once

#include <zelvo/tty.h>

namespace zelvo {

int tty_buffer_request_room(tty_port* port, size_t size);
int tty_insert_flip_string_flags(tty_port* port, const u8* chars, const u8* flags, size_t size);
int tty_insert_flip_string_fixed_flag(tty_port* port, const u8* chars, u8 flag, size_t size);
int tty_prepare_flip_string(tty_port* port, u8** chars, size_t size);
int tty_prepare_flip_string_flags(tty_port* port, u8** chars, u8** flags, size_t size);
void tty_flip_buffer_push(tty_port* port);
void tty_schedule_flip(tty_port* port);

inline int tty_insert_flip_string(tty_port* port, const u8* chars, size_t size) {
  return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}

// One byte: straight into the tail when it has room.
inline int tty_insert_flip_char(tty_port* port, u8 ch, u8 flag) {
  tty_buffer* tb = port->buf.tail;
  if (tb && tb->used < tb->size) {
    tb->flag_buf_ptr[tb->used] = flag;
    tb->char_buf_ptr[tb->used++] = ch;
    return 1;
  }
  return tty_insert_flip_string_flags(port, &ch, &flag, 1);
}

}  // namespace zelvo
