// Small helpers the network code shares: safe list walks, splicing,
// bottom-half locks, barriers and module requests by name.
#pragma once

#include <asm/bitops.h>
#include <zelvo/kmod.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>

namespace zelvo {

#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)

#define list_for_each_entry_safe(pos, n, head, member)                                         \
  for (pos = list_entry((head)->next, __typeof__(*pos), member),                               \
      n = list_entry(pos->member.next, __typeof__(*pos), member);                              \
       &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

#define hlist_for_each_entry_safe(pos, n, head, member)                                                 \
  for (pos = (head)->first ? hlist_entry((head)->first, __typeof__(*pos), member) : nullptr;            \
       pos && ((n = pos->member.next), true);                                                           \
       pos = n ? hlist_entry(n, __typeof__(*pos), member) : nullptr)

// Moves every entry of list to the front of head and empties list.
inline void list_splice_init(list_head* list, list_head* head) {
  if (list_empty(list)) return;
  list_head* first = list->next;
  list_head* last = list->prev;
  list_head* at = head->next;
  first->prev = head;
  head->next = first;
  last->next = at;
  at->prev = last;
  INIT_LIST_HEAD(list);
}

inline void spin_lock_bh(spinlock* lock) { _raw_spin_lock_bh(lock); }
inline void spin_unlock_bh(spinlock* lock) { _raw_spin_unlock_bh(lock); }
inline void smp_wmb() { smp_mb(); }

// Holds a spinlock for the guard's scope.
class spin_guard {
 public:
  explicit spin_guard(spinlock* lock) : lock_(lock) { spin_lock(lock); }
  ~spin_guard() { spin_unlock(lock_); }
  spin_guard(const spin_guard&) = delete;
  spin_guard& operator=(const spin_guard&) = delete;

 private:
  spinlock* lock_;
};

// Byte order: both builds are little-endian, the wire is big-endian.
inline constexpr u16 cpu_to_be16(u16 v) { return static_cast<u16>((v >> 8) | (v << 8)); }
inline constexpr u16 be16_to_cpu(u16 v) { return cpu_to_be16(v); }
inline constexpr u32 cpu_to_be32(u32 v) { return __builtin_bswap32(v); }
inline constexpr u32 be32_to_cpu(u32 v) { return __builtin_bswap32(v); }

#define request_module(...) ::zelvo::__request_module(true, __VA_ARGS__)

}  // namespace zelvo
