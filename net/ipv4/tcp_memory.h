// The start-up limits of TCP's memory use as functions of the free buffer
// pages, so that they can be checked for any memory size.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// "tcp_mem": an eighth of the pages (at least 128) in the middle, three
// quarters and one and a half times that around it.
void tcp_mem_from_pages(unsigned long free_pages, long mem[3]);
// The third "tcp_wmem" and "tcp_rmem" values: 1/128 of the free buffer
// memory, within fixed bounds.
int tcp_wmem_max_from_pages(unsigned long free_pages);
int tcp_rmem_max_from_pages(unsigned long free_pages);

}  // namespace zelvo
