// TCP small queues, and the work a TCP sock defers while a process holds
// it. A connection keeps at most "tcp_limit_output_bytes" of sent
// segments below TCP (in qdiscs and device rings); it stops sending at the
// limit and resumes from a per-CPU tasklet as soon as the device frees one
// of its segments, so no timer and no process is needed to restart it.
// Softirq code cannot act on a sock a process holds: it sets a bit (and
// takes a reference) and the process does the work as it releases it.
#include <asm/bitops.h>
#include <asm/irqflags.h>
#include <zelvo/interrupt.h>
#include <zelvo/net/tcp.h>
#include <zelvo/smp.h>

namespace zelvo {

int sysctl_tcp_limit_output_bytes = 131072;

namespace {

// The socks of one CPU waiting to send again, linked through small_queue_link.
struct tsq_tasklet {
  tasklet_struct tasklet;
  list_head head;
};
tsq_tasklet tsq_tasklets[NR_CPUS];

bool may_send_in(int state) {
  return (1 << state) & (TCPF(TCP_ESTABLISHED) | TCPF(TCP_FIN_WAIT1) | TCPF(TCP_CLOSE_WAIT) | TCPF(TCP_LAST_ACK) |
                         TCPF(TCP_CLOSING));
}

void tcp_tsq_handler(sock* sk) {
  if (may_send_in(sk->sk_state)) tcp_write_xmit(sk, tcp_current_mss(sk), 0);
}

void tcp_tasklet_func(unsigned long data) {
  auto* tsq = reinterpret_cast<tsq_tasklet*>(data);
  list_head list;
  INIT_LIST_HEAD(&list);
  u32 flags = arch_local_irq_save();
  list_splice_init(&tsq->head, &list);
  arch_local_irq_restore(flags);
  while (!list_empty(&list)) {
    tcp_sock* tp = list_entry(list.next, tcp_sock, small_queue_link);
    list_del(&tp->small_queue_link);
    auto* sk = reinterpret_cast<sock*>(tp);
    spin_lock(&sk->sk_lock.slock);
    if (!sock_owned_by_user(sk)) tcp_tsq_handler(sk);
    else set_bit(TCP_TSQ_DEFERRED, &tp->small_queue_flags);  // tcp_release_cb sends
    spin_unlock(&sk->sk_lock.slock);
    clear_bit(TSQ_QUEUED, &tp->small_queue_flags);
    sk_free(sk);  // the unit tcp_wfree kept
  }
}

}  // namespace

void tcp_wfree(sk_buff* skb) {
  sock* sk = skb->sk;
  tcp_sock* tp = tcp_sk(sk);
  if (test_and_clear_bit(TSQ_THROTTLED, &tp->small_queue_flags) &&
      !test_and_set_bit(TSQ_QUEUED, &tp->small_queue_flags)) {
    // One unit stays charged: it keeps the sock until the tasklet is done.
    atomic_sub(static_cast<int>(skb->truesize) - 1, &sk->sk_wmem_alloc);
    u32 flags = arch_local_irq_save();
    tsq_tasklet* tsq = &tsq_tasklets[smp_processor_id()];
    list_add(&tp->small_queue_link, &tsq->head);
    tasklet_schedule(&tsq->tasklet);
    arch_local_irq_restore(flags);
    return;
  }
  sock_wfree(skb);
}

void tcp_tasklet_init() {
  for (tsq_tasklet& tsq : tsq_tasklets) {
    INIT_LIST_HEAD(&tsq.head);
    tasklet_init(&tsq.tasklet, tcp_tasklet_func, reinterpret_cast<unsigned long>(&tsq));
  }
}

void tcp_release_cb(sock* sk) {
  tcp_sock* tp = tcp_sk(sk);
  constexpr u32 deferred = (1u << TCP_TSQ_DEFERRED) | (1u << TCP_WRITE_TIMER_DEFERRED) |
                           (1u << TCP_DELACK_TIMER_DEFERRED) | (1u << TCP_MTU_REDUCED_DEFERRED);
  // All deferred bits are taken at once; softirqs may set them again
  // meanwhile and then find them set by the next release.
  u32 flags = __atomic_load_n(&tp->small_queue_flags, __ATOMIC_RELAXED);
  do {
    if (!(flags & deferred)) return;
  } while (!__atomic_compare_exchange_n(&tp->small_queue_flags, &flags, flags & ~deferred, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  if (flags & (1u << TCP_TSQ_DEFERRED)) tcp_tsq_handler(sk);
  if (flags & (1u << TCP_WRITE_TIMER_DEFERRED)) {
    tcp_write_timer_handler(sk);
    __sock_put(sk);
  }
  if (flags & (1u << TCP_DELACK_TIMER_DEFERRED)) {
    tcp_delack_timer_handler(sk);
    __sock_put(sk);
  }
  if (flags & (1u << TCP_MTU_REDUCED_DEFERRED)) {
    sk->sk_prot->mtu_reduced(sk);
    __sock_put(sk);
  }
}

}  // namespace zelvo
