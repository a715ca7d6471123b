// Lists whose entries may be deleted while others walk them: a walker holds
// a reference on the node it stands on, a deleted node is only marked dead
// until its last walker moves on, and walkers skip dead nodes.
#pragma once

#include <asm/atomic.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/types.h>

namespace zelvo {

struct klist_node;

struct klist {
  spinlock k_lock;
  list_head k_list;
  void (*get)(klist_node* node);  // a node was added
  void (*put)(klist_node* node);  // a node left the list for good
};
static_assert(alignof(klist) >= 2, "the dead mark needs bit 0 of a list address");

struct klist_node {
  // The list's address, with bit 0 set once the node is dead; 0 when the
  // node is on no list.
  uintptr_t n_klist;
  list_head n_node;
  atomic_t n_ref;  // the list's reference while live, plus one per walker
};

struct klist_iter {
  klist* i_klist;
  klist_node* i_cur;
};

void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*));
void klist_add_head(klist_node* n, klist* k);
void klist_add_tail(klist_node* n, klist* k);
void klist_add_after(klist_node* n, klist_node* pos);
void klist_add_before(klist_node* n, klist_node* pos);
void klist_del(klist_node* n);
// Deletes the node and waits until it has left the list.
void klist_remove(klist_node* n);
int klist_node_attached(const klist_node* n);

void klist_iter_init(klist* k, klist_iter* i);
void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n);
klist_node* klist_next(klist_iter* i);
void klist_iter_exit(klist_iter* i);

}  // namespace zelvo
