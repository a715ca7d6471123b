// Multi-page bio I/O for file systems built on get_block: whole pages, and
// runs of pages whose blocks are contiguous on disk, go to the disk in
// bios of many pages; pages that do not fit that pattern fall back to the
// buffer-head routines.
#pragma once

#include <zelvo/buffer_head.h>
#include <zelvo/types.h>

namespace zelvo {

struct address_space;
struct bio;
struct list_head;
struct page;
struct writeback_control;

// Reads nr_pages new pages (linked through their lru fields, not yet in
// the page cache) into mapping; read-ahead calls it.
int mpage_readpages(address_space* mapping, list_head* pages, u32 nr_pages, get_block_t get_block);
int mpage_readpage(page* pg, get_block_t get_block);
// Without get_block the pages go one by one to the mapping's writepage.
int mpage_writepages(address_space* mapping, writeback_control* wbc, get_block_t get_block);
// Writes pages a file system collected itself, each locked with its dirty
// bit cleared for I/O, in as few bios as their blocks allow; a page that
// cannot join a bio goes to the mapping's writepage. The first error.
int mpage_write_locked_pages(page* const* pages, u32 nr, writeback_control* wbc, get_block_t get_block);
// -EAGAIN: the page could not go into a bio and is still locked and dirty.
int mpage_writepage(page* pg, get_block_t get_block, writeback_control* wbc);
void mpage_end_io(bio* b, int error);

}  // namespace zelvo
