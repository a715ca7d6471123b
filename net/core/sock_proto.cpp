// Protocol registration: the protocol list with its slabs and in-use
// counters, and /proc/net/protocols.
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/net_namespace.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/smp.h>
#include <zelvo/sock.h>

namespace zelvo {

namespace {

constexpr int PROTO_INUSE_NR = 64;

mutex proto_list_mutex;
list_head proto_list = {&proto_list, &proto_list};
u64 proto_inuse_idx;
int prot_inuse[NR_CPUS][PROTO_INUSE_NR];

int assign_proto_idx(proto* prot) {
  for (int i = 0; i < PROTO_INUSE_NR; ++i) {
    if (!(proto_inuse_idx & (1ull << i))) {
      if (i == PROTO_INUSE_NR - 1) {
        printk(KERN_ERR "sock: PROTO_INUSE_NR exhausted\n");
        prot->inuse_idx = i;
        return 0;
      }
      proto_inuse_idx |= 1ull << i;
      prot->inuse_idx = i;
      return 0;
    }
  }
  return -ENOSPC;
}

char proto_method_implemented(const void* method) { return method ? 'y' : 'n'; }

void proto_seq_printf(seq_file* seq, proto* p, net* n) {
  seq_printf(seq,
             "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c "
             "%2c %2c %2c %2c %2c\n",
             p->name, p->obj_size, sock_prot_inuse_get(n, p),
             p->memory_allocated ? static_cast<long>(atomic_read(p->memory_allocated)) : -1L,
             p->memory_pressure ? (*p->memory_pressure ? "yes" : "no") : "NI", p->max_header,
             p->slab ? "yes" : "no", p->owner ? p->owner->name : "kernel",
             proto_method_implemented(reinterpret_cast<const void*>(p->close)),
             proto_method_implemented(reinterpret_cast<const void*>(p->connect)),
             proto_method_implemented(reinterpret_cast<const void*>(p->disconnect)),
             proto_method_implemented(reinterpret_cast<const void*>(p->accept)),
             proto_method_implemented(reinterpret_cast<const void*>(p->ioctl)),
             proto_method_implemented(reinterpret_cast<const void*>(p->init)),
             proto_method_implemented(reinterpret_cast<const void*>(p->destroy)),
             proto_method_implemented(reinterpret_cast<const void*>(p->shutdown)),
             proto_method_implemented(reinterpret_cast<const void*>(p->setsockopt)),
             proto_method_implemented(reinterpret_cast<const void*>(p->getsockopt)),
             proto_method_implemented(reinterpret_cast<const void*>(p->sendmsg)),
             proto_method_implemented(reinterpret_cast<const void*>(p->recvmsg)),
             proto_method_implemented(reinterpret_cast<const void*>(p->sendpage)),
             proto_method_implemented(reinterpret_cast<const void*>(p->bind)),
             proto_method_implemented(reinterpret_cast<const void*>(p->backlog_rcv)),
             proto_method_implemented(reinterpret_cast<const void*>(p->hash)),
             proto_method_implemented(reinterpret_cast<const void*>(p->unhash)),
             proto_method_implemented(reinterpret_cast<const void*>(p->get_port)),
             proto_method_implemented(reinterpret_cast<const void*>(p->enter_memory_pressure)));
}

int proto_seq_show(seq_file* seq, void*) {
  net* n = static_cast<net*>(seq->priv);
  seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory", "press",
             "maxhdr", "slab", "module", "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
  mutex_guard guard(&proto_list_mutex);
  proto* p;
  list_for_each_entry(p, &proto_list, node) proto_seq_printf(seq, p, n);
  return 0;
}

int proto_seq_open(inode* ino, file* f) { return single_open_net(ino, f, proto_seq_show); }

const file_operations proto_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = proto_seq_open, .release = single_release};

int proto_init_net(net* n) {
  if (n->proc_net && !proc_create("protocols", 0444, n->proc_net, &proto_seq_fops)) return -ENOMEM;
  return 0;
}

void proto_exit_net(net* n) {
  if (n->proc_net) remove_proc_entry("protocols", n->proc_net);
}

pernet_operations proto_net_ops = {.init = proto_init_net, .exit = proto_exit_net};

}  // namespace

int proto_register(proto* prot, int alloc_slab) {
  if (alloc_slab) {
    prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN | prot->slab_flags, nullptr);
    if (!prot->slab) {
      printk(KERN_CRIT "sock: %s: Can't create sock SLAB cache!\n", prot->name);
      return -ENOBUFS;
    }
  }
  mutex_guard guard(&proto_list_mutex);
  list_add(&prot->node, &proto_list);
  assign_proto_idx(prot);
  return 0;
}

void proto_unregister(proto* prot) {
  {
    mutex_guard guard(&proto_list_mutex);
    if (prot->inuse_idx != PROTO_INUSE_NR - 1) proto_inuse_idx &= ~(1ull << prot->inuse_idx);
    list_del(&prot->node);
  }
  if (prot->slab) {
    kmem_cache_destroy(prot->slab);
    prot->slab = nullptr;
  }
}

void sock_prot_inuse_add(net*, proto* prot, int val) {
  u32 flags = arch_local_irq_save();
  prot_inuse[smp_processor_id()][prot->inuse_idx] += val;
  arch_local_irq_restore(flags);
}

int sock_prot_inuse_get(net*, proto* prot) {
  int res = 0;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) res += prot_inuse[cpu][prot->inuse_idx];
  return res >= 0 ? res : 0;
}

int proto_init() { return register_pernet_subsys(&proto_net_ops); }
subsys_initcall(proto_init);

}  // namespace zelvo
