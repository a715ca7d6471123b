// Writes that append to a file get their clusters before the first page is
// copied, a few clusters to one FAT update, instead of one cluster (with its
// own FAT reads, writes and mirror copies) per page. The allocated size
// (mmu_private) still moves page by page as data lands, so nothing beyond it
// is ever read as file data; clusters the write did not reach are freed
// before the file's lock is dropped.
#include "fat.h"

#include <zelvo/aio.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/pagemap.h>
#include <zelvo/uio.h>

namespace zelvo {

namespace {

// Clusters one allocation takes at most (what a FAT update can batch): the
// larger the batch, the fewer FAT blocks are copied to the mirrors and the
// fewer times the chain's end is looked up.
constexpr int AHEAD_BATCH = FAT_ALLOC_BATCH;
// Bytes of one write allocated ahead at most: a larger write allocates the
// rest cluster by cluster, so a bogus length never takes the whole volume.
constexpr s64 AHEAD_MAX_BYTES = 4 << 20;

size_t write_length(const iovec* iov, unsigned long nr_segs) {
  size_t n = 0;
  for (unsigned long i = 0; i < nr_segs; ++i) {
    if (iov[i].iov_len > AHEAD_MAX_BYTES) return AHEAD_MAX_BYTES;
    n += iov[i].iov_len;
    if (n > AHEAD_MAX_BYTES) return AHEAD_MAX_BYTES;
  }
  return n;
}

// Clusters covering the allocated size.
int written_clusters(inode* in) {
  fat_volume* v = MSDOS_SB(in->i_sb);
  return static_cast<int>((MSDOS_I(in)->mmu_private + v->cluster_size - 1) >> v->cluster_bits);
}

// Allocates the clusters of [start, start + count) past the chain's end, when
// the write starts inside what is allocated (a write beyond it zero-fills
// the gap first, page by page). Any failure just stops: the write then
// allocates what is missing itself, and reports the error where it meets it.
void fat_alloc_ahead(inode* in, s64 start, size_t count) {
  fat_volume* v = MSDOS_SB(in->i_sb);
  if (start > MSDOS_I(in)->mmu_private) return;
  int have = fat_chain_clusters(in);
  // Only a chain that ends with the allocated size: clusters after it hold
  // no data yet.
  if (have != written_clusters(in)) return;
  // Never past the largest file: a longer chain would read as a loop.
  s64 end = start + static_cast<s64>(count);
  if (end > in->i_sb->s_maxbytes) end = in->i_sb->s_maxbytes;
  int want = static_cast<int>((end + v->cluster_size - 1) >> v->cluster_bits);
  if (want - have < 2) return;  // one cluster gains nothing over the page's own allocation
  while (have < want) {
    int cluster[AHEAD_BATCH];
    int nr = want - have < AHEAD_BATCH ? want - have : AHEAD_BATCH;
    if (fat_alloc_clusters(in, cluster, nr)) return;
    if (fat_chain_add(in, cluster[0], nr)) {
      fat_free_clusters(in, cluster[0]);
      return;
    }
    // Runs of the batch that follow on disk join the chain cache, so that
    // the pages map without reading the FAT again.
    for (int i = 1; i < nr; ++i) fat_cache_grow(in, have + i - 1, cluster[i - 1], cluster[i]);
    have += nr;
  }
}

// Frees the clusters allocated ahead that the write did not reach (it
// failed or stopped early), so the chain ends with the file's data again.
// The file's times and archive flag stay as the write left them.
void fat_trim_ahead(inode* in) {
  if (fat_chain_clusters(in) <= written_clusters(in)) return;
  timespec mtime = in->i_mtime, ctime = in->i_ctime;
  int attrs = MSDOS_I(in)->i_attrs;
  fat_truncate_blocks(in, MSDOS_I(in)->mmu_private);
  in->i_mtime = mtime;
  in->i_ctime = ctime;
  MSDOS_I(in)->i_attrs = attrs;
  mark_inode_dirty(in);
}

}  // namespace

ssize_t fat_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos) {
  file* f = iocb->ki_filp;
  inode* in = f->f_mapping->host;
  BUG_ON(iocb->ki_pos != pos);
  sb_start_write(in->i_sb);
  mutex_lock(&in->i_mutex);
  bool ahead = !(f->f_flags & O_DIRECT);
  if (ahead) fat_alloc_ahead(in, (f->f_flags & O_APPEND) ? i_size_read(in) : pos, write_length(iov, nr_segs));
  ssize_t ret = __generic_file_aio_write(iocb, iov, nr_segs, &iocb->ki_pos);
  if (ahead) fat_trim_ahead(in);
  mutex_unlock(&in->i_mutex);
  if (ret > 0 || ret == -EIOCBQUEUED) {
    int err = generic_write_sync(f, pos, ret);
    if (err < 0 && ret > 0) ret = err;
  }
  sb_end_write(in->i_sb);
  return ret;
}

}  // namespace zelvo
