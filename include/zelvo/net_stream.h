// Waiting and error helpers shared by stream protocols while they connect,
// send and close. The waits run with the sock owned and release it only
// while sleeping, with write_pending raised meanwhile.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct sk_buff;
struct sock;

// Whether the sock may queue more for sending: its queued bytes are below
// the send buffer.
bool sk_stream_memory_free(const sock* sk);
// A fast-clone packet with exactly size bytes (rounded up to 4) of linear
// room after the protocol's header room, its true size charged to the
// sock's memory; null when the charge is refused or memory is short (then
// the protocol hears of memory pressure and an unlocked send buffer
// shrinks towards what is queued).
sk_buff* sk_stream_alloc_skb(sock* sk, u32 size, u32 gfp);

// The write_space callback: wakes writers once the free send space is at
// least half of what is queued.
void sk_stream_write_space(sock* sk);
// 0 once established (or close-wait); a pending error, -EPIPE for any
// other state, -EAGAIN when the time runs out, -EINTR/-ERESTARTSYS on a
// signal. *timeo is updated with the time left.
int sk_stream_wait_connect(sock* sk, s32* timeo);
// 0 once there is send space; -EPIPE after an error or send shutdown,
// -EAGAIN, -EINTR/-ERESTARTSYS. With room already (a global memory
// shortage), waits a short random 2..201 ticks first.
int sk_stream_wait_memory(sock* sk, s32* timeo);
// Turns err into what the caller returns; a final -EPIPE raises SIGPIPE
// unless flags carry MSG_NOSIGNAL.
int sk_stream_error(sock* sk, u32 flags, int err);
void sk_stream_kill_queues(sock* sk);
void sk_stream_wait_close(sock* sk, s32 timeout);

}  // namespace zelvo
