// Diagnostic dumps of UBI's headers and records, and the report of a failed
// consistency check (which carries on).
#include <asm/traps.h>
#include <zelvo/hexdump.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>

#include "ubi.h"

namespace zelvo {

using namespace ubi_media;

void ubi_dump_stack() { dump_stack(); }

void ubi_assert_failed(const char* func, unsigned line) {
  printk(KERN_CRIT "UBI assert failed in %s at %u (pid %d)\n", func, line, get_current()->pid);
  dump_stack();
}

void ubi_dump_ec_hdr(const ec_hdr* h) {
  printk(KERN_ERR "Erase counter header dump:\n");
  printk(KERN_ERR "\tmagic          %#08x\n", h->magic());
  printk(KERN_ERR "\tversion        %d\n", h->version());
  printk(KERN_ERR "\tec             %llu\n", static_cast<unsigned long long>(h->ec()));
  printk(KERN_ERR "\tvid_hdr_offset %d\n", h->vid_hdr_offset());
  printk(KERN_ERR "\tdata_offset    %d\n", h->data_offset());
  printk(KERN_ERR "\timage_seq      %d\n", h->image_seq());
  printk(KERN_ERR "\thdr_crc        %#08x\n", h->hdr_crc());
  printk(KERN_ERR "erase counter header hexdump:\n");
  print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, h, HDR_SIZE, true);
}

void ubi_dump_vid_hdr(const vid_hdr* h) {
  printk(KERN_ERR "Volume identifier header dump:\n");
  printk(KERN_ERR "\tmagic     %08x\n", h->magic());
  printk(KERN_ERR "\tversion   %d\n", h->version());
  printk(KERN_ERR "\tvol_type  %d\n", h->vol_type());
  printk(KERN_ERR "\tcopy_flag %d\n", h->copy_flag());
  printk(KERN_ERR "\tcompat    %d\n", h->compat());
  printk(KERN_ERR "\tvol_id    %d\n", h->vol_id());
  printk(KERN_ERR "\tlnum      %d\n", h->lnum());
  printk(KERN_ERR "\tdata_size %d\n", h->data_size());
  printk(KERN_ERR "\tused_ebs  %d\n", h->used_ebs());
  printk(KERN_ERR "\tdata_pad  %d\n", h->data_pad());
  printk(KERN_ERR "\tsqnum     %llu\n", static_cast<unsigned long long>(h->sqnum()));
  printk(KERN_ERR "\thdr_crc   %08x\n", h->hdr_crc());
  printk(KERN_ERR "Volume identifier header hexdump:\n");
  print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, h, HDR_SIZE, true);
}

void ubi_dump_vol_info(const ubi_volume* vol) {
  printk(KERN_ERR "Volume information dump:\n");
  printk(KERN_ERR "\tvol_id          %d\n", vol->vol_id);
  printk(KERN_ERR "\treserved_pebs   %d\n", vol->reserved_pebs);
  printk(KERN_ERR "\talignment       %d\n", vol->alignment);
  printk(KERN_ERR "\tdata_pad        %d\n", vol->data_pad);
  printk(KERN_ERR "\tvol_type        %d\n", vol->vol_type);
  printk(KERN_ERR "\tname_len        %d\n", vol->name_len);
  printk(KERN_ERR "\tusable_leb_size %d\n", vol->usable_leb_size);
  printk(KERN_ERR "\tused_ebs        %d\n", vol->used_ebs);
  printk(KERN_ERR "\tused_bytes      %lld\n", static_cast<long long>(vol->used_bytes));
  printk(KERN_ERR "\tlast_eb_bytes   %d\n", vol->last_eb_bytes);
  printk(KERN_ERR "\tcorrupted       %d\n", vol->corrupted);
  printk(KERN_ERR "\tupd_marker      %d\n", vol->upd_marker);
  if (vol->name_len <= UBI_VOL_NAME_MAX && strnlen(vol->name, UBI_VOL_NAME_MAX + 1) == static_cast<size_t>(vol->name_len))
    printk(KERN_ERR "\tname            %s\n", vol->name);
  else
    printk(KERN_ERR "\t1st 5 characters of name: %c%c%c%c%c\n", vol->name[0], vol->name[1], vol->name[2],
           vol->name[3], vol->name[4]);
}

void ubi_dump_vtbl_record(const vtbl_record* r, int idx) {
  printk(KERN_ERR "Volume table record %d dump:\n", idx);
  printk(KERN_ERR "\treserved_pebs   %d\n", r->reserved_pebs());
  printk(KERN_ERR "\talignment       %d\n", r->alignment());
  printk(KERN_ERR "\tdata_pad        %d\n", r->data_pad());
  printk(KERN_ERR "\tvol_type        %d\n", r->vol_type());
  printk(KERN_ERR "\tupd_marker      %d\n", r->upd_marker());
  printk(KERN_ERR "\tname_len        %d\n", r->name_len());
  if (r->name()[0] == 0)
    printk(KERN_ERR "\tname            NULL\n");
  else
    printk(KERN_ERR "\tname            %.128s\n", r->name());
  printk(KERN_ERR "\tcrc             %#08x\n", r->crc());
}

void ubi_dump_av(const ubi_ainf_volume* av) {
  printk(KERN_ERR "Volume attaching information dump:\n");
  printk(KERN_ERR "\tvol_id         %d\n", av->vol_id);
  printk(KERN_ERR "\thighest_lnum   %d\n", av->highest_lnum);
  printk(KERN_ERR "\tleb_count      %d\n", av->leb_count);
  printk(KERN_ERR "\tcompat         %d\n", av->compat);
  printk(KERN_ERR "\tvol_type       %d\n", av->vol_type);
  printk(KERN_ERR "\tused_ebs       %d\n", av->used_ebs);
  printk(KERN_ERR "\tlast_data_size %d\n", av->last_data_size);
  printk(KERN_ERR "\tdata_pad       %d\n", av->data_pad);
}

void ubi_dump_aeb(const ubi_ainf_peb* aeb, int type) {
  printk(KERN_ERR "eraseblock attaching information dump:\n");
  printk(KERN_ERR "\tec       %d\n", aeb->ec);
  printk(KERN_ERR "\tpnum     %d\n", aeb->pnum);
  if (type == 0) {
    printk(KERN_ERR "\tlnum     %d\n", aeb->lnum);
    printk(KERN_ERR "\tscrub    %d\n", aeb->scrub);
    printk(KERN_ERR "\tsqnum    %llu\n", static_cast<unsigned long long>(aeb->sqnum));
  }
}

void ubi_dump_flash(ubi_device* ubi, int pnum, int offset, int len) {
  void* buf = kmalloc(static_cast<size_t>(len), GFP_KERNEL);
  if (!buf) return;
  u32 read = 0;
  int err = mtd_read(ubi->mtd, static_cast<s64>(pnum) * ubi->peb_size + offset, static_cast<u32>(len), &read,
                     static_cast<u8*>(buf));
  if (err && err != -EUCLEAN) {
    ubi_err("error %d while reading %d bytes from PEB %d:%d, read %u bytes", err, len, pnum, offset, read);
  } else {
    ubi_msg("dumping %d bytes of data from PEB %d, offset %d", len, pnum, offset);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf, static_cast<size_t>(len), true);
  }
  kfree(buf);
}

}  // namespace zelvo
