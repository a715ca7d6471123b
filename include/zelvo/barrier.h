#pragma once
// Barriers around atomic read-modify-writes.

namespace zelvo {

// Full barrier right after an atomic read-modify-write, so that the store
// it made is seen before any later load (an unlock that then looks for
// waiters). On x86-64 a locked instruction is a full barrier already and a
// fence after it only stalls; the board needs its SYNC.
inline void smp_mb__after_atomic() {
#if defined(ZELVO_TARGET)
  __asm__ __volatile__("sync" ::: "memory");
#elif defined(__x86_64__)
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

}  // namespace zelvo
