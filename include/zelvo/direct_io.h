// Direct I/O: moving data between a program's pages and the disk blocks of
// a file or block device without copying through the page cache. The file
// system maps file blocks to disk blocks through its get_block callback.
#pragma once

#include <zelvo/buffer_head.h>
#include <zelvo/types.h>

namespace zelvo {

struct bio;
struct block_device;
struct inode;
struct iovec;
struct kiocb;

// Caller flags.
inline constexpr int DIOF_LOCKING = 1 << 0;     // reads take i_mutex and flush the cached range first
inline constexpr int DIOF_SKIP_HOLES = 1 << 1;  // writes inside the file size allocate no blocks

// Ends a request that set up some bytes instead of the generic ending: it
// must end the inode's direct I/O and, when asynchronous, complete the
// kiocb.
using dio_iodone_t = void(kiocb* iocb, s64 offset, ssize_t bytes, void* private_, int ret, bool is_async);
// Sends one bio instead of submit_bio; the bio's completion then calls
// dio_end_io.
using dio_submit_t = void(int rw, bio* b, inode* inode, s64 file_offset);

ssize_t __blockdev_direct_IO(int rw, kiocb* iocb, inode* inode, block_device* bdev, const iovec* iov, s64 offset,
                             unsigned long nr_segs, get_block_t get_block, dio_iodone_t* end_io,
                             dio_submit_t* submit_io, int flags);
void dio_end_io(bio* b, int error);
int dio_init();

}  // namespace zelvo
