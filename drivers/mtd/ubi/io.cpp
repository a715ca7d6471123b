// The one layer through which UBI touches the flash: reads with retries,
// writes, erases with retries and the torture test, bad-block queries, and
// reading, checking and writing the two headers of a PEB.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/hexdump.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../mtdcore.h"
#include "ubi.h"

namespace zelvo {

using namespace ubi_media;

namespace {

s64 peb_address(const ubi_device* ubi, int pnum, int offset) {
  return static_cast<s64>(pnum) * ubi->peb_size + offset;
}

}  // namespace

int ubi_io_read(const ubi_device* ubi, void* buf, int pnum, int offset, int len) {
  // A driver that claims success without transferring anything must not
  // leave a plausible header behind.
  auto* b = static_cast<u8*>(buf);
  *b ^= 0xFF;
  int retries = 0;
  for (;;) {
    u32 read = 0;
    int err = mtd_read(ubi->mtd, peb_address(ubi, pnum, offset), static_cast<u32>(len), &read, b);
    if (!err) return 0;
    if (err == -EUCLEAN) {
      ubi_msg("fixable bit-flip detected at PEB %d", pnum);
      return UBI_IO_BITFLIPS;
    }
    const char* ecc = err == -EBADMSG ? " (ECC error)" : "";
    if (retries++ < UBI_IO_RETRIES) {
      ubi_warn("error %d%s while reading %d bytes from PEB %d:%d, read only %u bytes, retry", err, ecc, len, pnum,
               offset, read);
      yield();
      continue;
    }
    ubi_err("error %d%s while reading %d bytes from PEB %d:%d, read %u bytes", err, ecc, len, pnum, offset, read);
    ubi_dump_stack();
    // Uncorrectable data delivered in full is handed up so that the header
    // readers can still look at it; a short read is a plain I/O error.
    if (err == -EBADMSG && read != static_cast<u32>(len)) return -EIO;
    return err;
  }
}

int ubi_io_write(ubi_device* ubi, const void* buf, int pnum, int offset, int len) {
  if (ubi->ro_mode) {
    ubi_err("read-only mode");
    return -EROFS;
  }
  u32 written = 0;
  int err = mtd_write(ubi->mtd, peb_address(ubi, pnum, offset), static_cast<u32>(len), &written,
                      static_cast<const u8*>(buf));
  if (err) {
    ubi_err("error %d while writing %d bytes to PEB %d:%d, written %u bytes", err, len, pnum, offset, written);
    ubi_dump_stack();
    ubi_dump_flash(ubi, pnum, offset, len);
  }
  return err;
}

namespace {

int do_sync_erase(ubi_device* ubi, int pnum) {
  if (ubi->ro_mode) {
    ubi_err("read-only mode");
    return -EROFS;
  }
  for (int retries = 0;; ++retries) {
    mtd_erase_request ei = {};
    ei.address = static_cast<u64>(pnum) * static_cast<u64>(ubi->peb_size);
    ei.length = static_cast<u64>(ubi->peb_size);
    int err = mtd_erase_and_wait(ubi->mtd, &ei);
    if (!err) return 0;
    if (err == -EINTR) {
      ubi_err("interrupted PEB %d erasure", pnum);
      return -EINTR;
    }
    bool failed_state = ei.state == MTD_ERASE_FAILED;
    if (retries < UBI_IO_RETRIES) {
      if (failed_state)
        ubi_warn("error while erasing PEB %d, retry", pnum);
      else
        ubi_warn("error %d while erasing PEB %d, retry", err, pnum);
      yield();
      continue;
    }
    if (failed_state) {
      ubi_err("cannot erase PEB %d", pnum);
      ubi_dump_stack();
      return -EIO;
    }
    ubi_err("cannot erase PEB %d, error %d", pnum, err);
    ubi_dump_stack();
    return err;
  }
}

constexpr u8 patterns[] = {0xA5, 0x5A, 0x0};

int torture_peb(ubi_device* ubi, int pnum) {
  ubi_msg("run torture test for PEB %d", pnum);
  mutex_lock(&ubi->buf_mutex);
  int err = 0;
  auto* buf = static_cast<u8*>(ubi->peb_buf);
  for (u8 patt : patterns) {
    err = do_sync_erase(ubi, pnum);
    if (err) goto out;
    err = ubi_io_read(ubi, buf, pnum, 0, ubi->peb_size);
    if (err) goto out;
    if (!ubi_check_pattern(buf, 0xFF, ubi->peb_size)) {
      ubi_err("erased PEB %d, but a non-0xFF byte found", pnum);
      err = -EIO;
      goto out;
    }
    memset(buf, patt, static_cast<size_t>(ubi->peb_size));
    err = ubi_io_write(ubi, buf, pnum, 0, ubi->peb_size);
    if (err) goto out;
    memset(buf, ~patt & 0xFF, static_cast<size_t>(ubi->peb_size));
    err = ubi_io_read(ubi, buf, pnum, 0, ubi->peb_size);
    if (err) goto out;
    if (!ubi_check_pattern(buf, patt, ubi->peb_size)) {
      ubi_err("pattern %x checking failed for PEB %d", patt, pnum);
      err = -EIO;
      goto out;
    }
  }
  err = 3;
  ubi_msg("PEB %d passed torture test, do not mark it as bad", pnum);
out:
  mutex_unlock(&ubi->buf_mutex);
  if (err == UBI_IO_BITFLIPS || err == -EBADMSG) {
    ubi_err("read problems on freshly erased PEB %d, must be bad", pnum);
    err = -EIO;
  }
  return err;
}

// On NOR flash the slow erase may be cut by power: zero both header
// positions first so that a half-erased PEB never looks valid.
int nor_erase_prepare(ubi_device* ubi, int pnum) {
  u8 zero[4] = {};
  u32 written = 0;
  int err = mtd_write(ubi->mtd, peb_address(ubi, pnum, 0), 4, &written, zero);
  if (!err) err = mtd_write(ubi->mtd, peb_address(ubi, pnum, ubi->vid_hdr_aloffset), 4, &written, zero);
  if (!err) return 0;
  vid_hdr* vid = ubi_zalloc_vid_hdr(ubi);
  ec_hdr* ec = ubi_zalloc_ec_hdr(ubi);
  int err1 = vid && ec ? ubi_io_read_vid_hdr(ubi, pnum, vid, 0) : -ENOMEM;
  int err2 = 0;
  bool gone = err1 == UBI_IO_BAD_HDR_EBADMSG || err1 == UBI_IO_BAD_HDR || err1 == UBI_IO_PEB_EMPTY;
  if (gone) {
    err2 = ubi_io_read_ec_hdr(ubi, pnum, ec, 0);
    gone = err2 == UBI_IO_BAD_HDR_EBADMSG || err2 == UBI_IO_BAD_HDR || err2 == UBI_IO_PEB_EMPTY;
  }
  ubi_free_vid_hdr(ubi, vid);
  kfree(ec);
  if (gone) return 0;
  ubi_err("cannot invalidate PEB %d, write returned %d read returned %d", pnum, err, err2 ? err2 : err1);
  ubi_dump_flash(ubi, pnum, 0, ubi->peb_size);
  return -EIO;
}

}  // namespace

int ubi_io_sync_erase(ubi_device* ubi, int pnum, int torture) {
  if (ubi->ro_mode) {
    ubi_err("read-only mode");
    return -EROFS;
  }
  if (ubi->nor_flash) {
    int err = nor_erase_prepare(ubi, pnum);
    if (err) return err;
  }
  int ret = 0;
  if (torture) {
    ret = torture_peb(ubi, pnum);
    if (ret < 0) return ret;
  }
  int err = do_sync_erase(ubi, pnum);
  if (err) return err;
  return ret + 1;
}

int ubi_io_is_bad(const ubi_device* ubi, int pnum) {
  if (!ubi->bad_allowed) return 0;
  int ret = mtd_block_isbad(ubi->mtd, peb_address(ubi, pnum, 0));
  if (ret < 0) ubi_err("error %d while checking if PEB %d is bad", ret, pnum);
  return ret;
}

int ubi_io_mark_bad(const ubi_device* ubi, int pnum) {
  if (ubi->ro_mode) {
    ubi_err("read-only mode");
    return -EROFS;
  }
  if (!ubi->bad_allowed) return 0;
  int err = mtd_block_markbad(ubi->mtd, peb_address(ubi, pnum, 0));
  if (err) ubi_err("cannot mark PEB %d bad, error %d", pnum, err);
  return err;
}

// ---- Headers ---------------------------------------------------------------------------

namespace {

int validate_ec_hdr(const ubi_device* ubi, const ec_hdr* h) {
  const char* what = nullptr;
  if (h->version() != UBI_VERSION) {
    ubi_err("node with incompatible UBI version found: this UBI version is %d, image version is %d", UBI_VERSION,
            h->version());
    what = "version";
  } else if (static_cast<int>(h->vid_hdr_offset()) != ubi->vid_hdr_offset) {
    ubi_err("bad VID header offset %d, expected %d", h->vid_hdr_offset(), ubi->vid_hdr_offset);
    what = "offset";
  } else if (static_cast<int>(h->data_offset()) != ubi->leb_start) {
    ubi_err("bad data offset %d, expected %d", h->data_offset(), ubi->leb_start);
    what = "offset";
  } else if (h->ec() > UBI_MAX_ERASECOUNTER) {
    ubi_err("bad erase counter %lld", static_cast<long long>(h->ec()));
    what = "ec";
  }
  if (!what) return 0;
  ubi_err("bad EC header");
  ubi_dump_ec_hdr(h);
  ubi_dump_stack();
  return 1;
}

int validate_vid_hdr(const ubi_device* ubi, const vid_hdr* h) {
  int vol_type = h->vol_type(), copy_flag = h->copy_flag(), compat = h->compat();
  s32 vol_id = static_cast<s32>(h->vol_id()), lnum = static_cast<s32>(h->lnum());
  s32 used_ebs = static_cast<s32>(h->used_ebs()), data_size = static_cast<s32>(h->data_size());
  s32 data_pad = static_cast<s32>(h->data_pad()), data_crc = static_cast<s32>(h->data_crc());
  int usable_leb_size = ubi->leb_size - data_pad;
  const char* what = nullptr;
  if (copy_flag != 0 && copy_flag != 1) {
    what = "bad copy_flag";
  } else if (vol_id < 0 || lnum < 0 || data_size < 0 || used_ebs < 0 || data_pad < 0) {
    what = "negative values";
  } else if (vol_id >= UBI_MAX_VOLUMES && vol_id < UBI_INTERNAL_VOL_START) {
    what = "bad vol_id";
  } else if (vol_id < UBI_INTERNAL_VOL_START && compat != 0) {
    what = "bad compat";
  } else if (vol_id >= UBI_INTERNAL_VOL_START && compat != COMPAT_DELETE && compat != COMPAT_RO &&
             compat != COMPAT_PRESERVE && compat != COMPAT_REJECT) {
    what = "bad compat";
  } else if (vol_type != VID_DYNAMIC && vol_type != VID_STATIC) {
    what = "bad vol_type";
  } else if (data_pad >= ubi->leb_size / 2) {
    what = "bad data_pad";
  } else if (vol_type == VID_STATIC) {
    if (used_ebs == 0)
      what = "zero used_ebs";
    else if (data_size == 0)
      what = "zero data_size";
    else if (lnum < used_ebs - 1 && data_size != usable_leb_size)
      what = "bad data_size";
    else if (lnum > used_ebs - 1)
      what = "too high lnum";
  } else {
    if (copy_flag == 0) {
      if (data_crc != 0)
        what = "non-zero data CRC";
      else if (data_size != 0)
        what = "non-zero data_size";
    } else if (data_size == 0) {
      what = "zero data_size of copy";
    }
    if (!what && used_ebs != 0) what = "bad used_ebs";
  }
  if (!what) return 0;
  ubi_err("%s", what);
  ubi_err("bad VID header");
  ubi_dump_vid_hdr(h);
  ubi_dump_stack();
  return 1;
}

}  // namespace

int ubi_io_read_ec_hdr(ubi_device* ubi, int pnum, ec_hdr* h, int verbose) {
  int read_err = ubi_io_read(ubi, h, pnum, 0, HDR_SIZE);
  if (read_err && read_err != UBI_IO_BITFLIPS && read_err != -EBADMSG) return read_err;
  if (h->magic() != EC_HDR_MAGIC) {
    if (read_err == -EBADMSG) return UBI_IO_BAD_HDR_EBADMSG;
    if (ubi_check_pattern(h, 0xFF, HDR_SIZE)) {
      if (verbose) ubi_warn("no EC header found at PEB %d, only 0xFF bytes", pnum);
      return read_err ? UBI_IO_PEB_EMPTY_BITFLIPS : UBI_IO_PEB_EMPTY;
    }
    if (verbose) {
      ubi_warn("bad magic number at PEB %d: %08x instead of %08x", pnum, h->magic(), EC_HDR_MAGIC);
      ubi_dump_ec_hdr(h);
    }
    return UBI_IO_BAD_HDR;
  }
  u32 crc = ubi_crc32(h, HDR_CRC_OFFSET);
  if (crc != h->hdr_crc()) {
    if (verbose) {
      ubi_warn("bad EC header CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, h->hdr_crc());
      ubi_dump_ec_hdr(h);
    }
    return read_err ? UBI_IO_BAD_HDR_EBADMSG : UBI_IO_BAD_HDR;
  }
  if (validate_ec_hdr(ubi, h)) {
    ubi_err("validation failed for PEB %d", pnum);
    return -EINVAL;
  }
  return read_err ? UBI_IO_BITFLIPS : 0;
}

int ubi_io_write_ec_hdr(ubi_device* ubi, int pnum, ec_hdr* h) {
  put_be32(h->raw, EC_HDR_MAGIC);
  h->raw[4] = UBI_VERSION;
  put_be32(h->raw + 16, static_cast<u32>(ubi->vid_hdr_offset));
  put_be32(h->raw + 20, static_cast<u32>(ubi->leb_start));
  put_be32(h->raw + 24, static_cast<u32>(ubi->image_seq));
  put_be32(h->raw + HDR_CRC_OFFSET, ubi_crc32(h, HDR_CRC_OFFSET));
  return ubi_io_write(ubi, h, pnum, 0, ubi->ec_hdr_alsize);
}

int ubi_io_read_vid_hdr(ubi_device* ubi, int pnum, vid_hdr* h, int verbose) {
  u8* start = reinterpret_cast<u8*>(h) - ubi->vid_hdr_shift;
  int read_err = ubi_io_read(ubi, start, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_alsize);
  if (read_err && read_err != UBI_IO_BITFLIPS && read_err != -EBADMSG) return read_err;
  if (h->magic() != VID_HDR_MAGIC) {
    if (read_err == -EBADMSG) return UBI_IO_BAD_HDR_EBADMSG;
    if (ubi_check_pattern(h, 0xFF, HDR_SIZE)) {
      if (verbose) ubi_warn("no VID header found at PEB %d, only 0xFF bytes", pnum);
      return read_err ? UBI_IO_PEB_EMPTY_BITFLIPS : UBI_IO_PEB_EMPTY;
    }
    if (verbose) {
      ubi_warn("bad magic number at PEB %d: %08x instead of %08x", pnum, h->magic(), VID_HDR_MAGIC);
      ubi_dump_vid_hdr(h);
    }
    return UBI_IO_BAD_HDR;
  }
  u32 crc = ubi_crc32(h, HDR_CRC_OFFSET);
  if (crc != h->hdr_crc()) {
    if (verbose) {
      ubi_warn("bad CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, h->hdr_crc());
      ubi_dump_vid_hdr(h);
    }
    return read_err ? UBI_IO_BAD_HDR_EBADMSG : UBI_IO_BAD_HDR;
  }
  if (validate_vid_hdr(ubi, h)) {
    ubi_err("validation failed for PEB %d", pnum);
    return -EINVAL;
  }
  return read_err ? UBI_IO_BITFLIPS : 0;
}

int ubi_io_write_vid_hdr(ubi_device* ubi, int pnum, vid_hdr* h) {
  put_be32(h->raw, VID_HDR_MAGIC);
  h->raw[4] = UBI_VERSION;
  put_be32(h->raw + HDR_CRC_OFFSET, ubi_crc32(h, HDR_CRC_OFFSET));
  u8* start = reinterpret_cast<u8*>(h) - ubi->vid_hdr_shift;
  return ubi_io_write(ubi, start, pnum, ubi->vid_hdr_aloffset, ubi->vid_hdr_alsize);
}

// ---- Header buffers --------------------------------------------------------------------

vid_hdr* ubi_zalloc_vid_hdr(const ubi_device* ubi) {
  auto* buf = static_cast<u8*>(kzalloc(static_cast<size_t>(ubi->vid_hdr_alsize), GFP_KERNEL));
  if (!buf) return nullptr;
  return reinterpret_cast<vid_hdr*>(buf + ubi->vid_hdr_shift);
}

void ubi_free_vid_hdr(const ubi_device* ubi, vid_hdr* vid) {
  if (!vid) return;
  kfree(reinterpret_cast<u8*>(vid) - ubi->vid_hdr_shift);
}

ec_hdr* ubi_zalloc_ec_hdr(const ubi_device* ubi) {
  return static_cast<ec_hdr*>(kzalloc(static_cast<size_t>(ubi->ec_hdr_alsize), GFP_KERNEL));
}

}  // namespace zelvo
