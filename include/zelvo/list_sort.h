// Stable merge sort of a list_head list.
#pragma once

#include <zelvo/list.h>

namespace zelvo {

using list_cmp_func = int (*)(void* priv, list_head* a, list_head* b);

// Sorts the list ascending in place; elements that compare equal keep their
// order. Allocates nothing.
void list_sort(void* priv, list_head* head, list_cmp_func cmp);

}  // namespace zelvo
