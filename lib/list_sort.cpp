// Bottom-up merge sort of a list: level k of a small table holds a sorted run
// of 2^k elements, and each new element carries up through the full levels
// like a binary counter. While sorting, the list is singly linked through
// next and ends in null; the backward links are rebuilt by the last merge.
#include <zelvo/list_sort.h>
#include <zelvo/printk.h>

namespace zelvo {

namespace {

constexpr int kMaxLevelBits = 20;
constexpr int kLevels = kMaxLevelBits + 1;

bool warned_too_long;

// Merges two null-terminated runs; a holds the earlier elements, so it wins
// ties.
list_head* merge(void* priv, list_cmp_func cmp, list_head* a, list_head* b) {
  list_head head;
  list_head* tail = &head;
  while (a && b) {
    if (cmp(priv, a, b) <= 0) {
      tail->next = a;
      a = a->next;
    } else {
      tail->next = b;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  return head.next;
}

// The last merge: also sets every prev link and closes the ring at head.
void merge_and_restore_back_links(void* priv, list_cmp_func cmp, list_head* head, list_head* a, list_head* b) {
  list_head* tail = head;
  while (a && b) {
    if (cmp(priv, a, b) <= 0) {
      tail->next = a;
      a->prev = tail;
      a = a->next;
    } else {
      tail->next = b;
      b->prev = tail;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  // The remaining run is linked as it is; each element still goes through
  // cmp once, as a point where a long sort may yield.
  while (tail->next) {
    cmp(priv, tail->next, tail->next);
    tail->next->prev = tail;
    tail = tail->next;
  }
  tail->next = head;
  head->prev = tail;
}

}  // namespace

void list_sort(void* priv, list_head* head, list_cmp_func cmp) {
  if (list_empty(head)) return;

  list_head* part[kLevels] = {};
  int max_level = 0;

  head->prev->next = nullptr;
  list_head* list = head->next;

  while (list) {
    list_head* cur = list;
    list = list->next;
    cur->next = nullptr;

    int level = 0;
    for (; part[level]; ++level) {
      cur = merge(priv, cmp, part[level], cur);
      part[level] = nullptr;
    }
    if (level > max_level) {
      if (level >= kMaxLevelBits) {
        if (!warned_too_long) {
          warned_too_long = true;
          printk(KERN_DEBUG "list passed to list_sort() too long for efficiency\n");
        }
        level = kMaxLevelBits - 1;
      }
      max_level = level;
    }
    part[level] = cur;
  }

  for (int level = 0; level < max_level; ++level)
    if (part[level]) list = merge(priv, cmp, part[level], list);

  merge_and_restore_back_links(priv, cmp, head, part[max_level], list);
}

}  // namespace zelvo
