// The system zone (ext4_block_validity): with "block_validity" block
// numbers on the volume's own metadata are refused, and a block map naming
// one fails with "invalid block"; without the option only the volume's
// bounds count.
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include "ktest_ext4.h"
#include "mballoc.h"

namespace zelvo {

namespace {

KTEST(ext4_block_validity, metadata_blocks_are_refused_with_the_option) {
  ktest::ext4_image img("ext4_groups.img");
  KASSERT(img.bytes != nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    bool on = pass == 0;
    ktest::ext4_disk_mount m(img.bytes, img.size, "ext4", MS_RDONLY, on ? "block_validity" : "noblock_validity");
    KASSERT(m.mounted());
    super_block* sb = m.mnt->mnt_sb;
    ext4_sb_info* sbi = EXT4_SB(sb);
    const u8* gd = ext4_get_group_desc(sb, 0, nullptr);
    u64 itable = ext4_inode_table(sb, gd);
    u64 count = ext4_blocks_count(sbi);
    const struct {
      u64 start;
      u32 count;
      bool valid;  // with the option; without it every range inside the volume is
      bool inside;
    } cases[] = {
        {0, 1, false, false},
        {sbi->s_first_data_block, 1, false, false},
        {count - 1, 1, true, true},
        {count - 1, 2, false, false},
        {itable, 1, false, true},
        {itable - 1, 2, false, true},
        {itable + sbi->s_itable_blocks_per_group - 1, 1, false, true},
        {ext4_block_bitmap(sb, gd), 1, false, true},
        {ext4_group_first_block(sb, 1), 1, false, true},  // group 1's superblock copy
    };
    for (const auto& c : cases) {
      bool want = on ? c.valid : c.inside;
      if (ext4_data_block_valid(sbi, c.start, c.count) != want) {
        char what[96];
        snprintf(what, sizeof what, "block %llu+%u with the option %s", static_cast<unsigned long long>(c.start), c.count,
                 on ? "on" : "off");
        KEXPECT_STREQ(what, want ? "valid" : "invalid");
      }
    }
    // A map holding a hole and an inode-table block.
    u8 map[8] = {};
    ext4_put_le32(map + 4, static_cast<u32>(itable));
    inode* root = sb->s_root->d_inode;
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(ext4_check_blockref("test", 1, root, map, 2), on ? -EIO : 0);
    KEXPECT_EQ(strstr(ktest::log_since(mark), "invalid block") != nullptr, on);
  }
}

}  // namespace
}  // namespace zelvo
