// Shared between the channel core and the file operations of relay.
#pragma once

#include <zelvo/relay.h>

namespace zelvo {

// Drops a buffer reference; the last one removes its file and frees it.
void relay_buf_put(rchan_buf* buf);
// A reader releases bytes of the current read sub-buffer (splice's pipe
// buffers, when the pipe lets go of them).
void relay_consume_bytes(rchan_buf* buf, size_t bytes_consumed);

}  // namespace zelvo
