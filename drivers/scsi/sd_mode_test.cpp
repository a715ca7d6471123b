// A SCSI disk's write-protect switch and cache settings as revalidation
// reads them from mode pages: in the 10-byte form for units marked for it,
// falling back to the 6-byte form for units that refuse it, from an RBC
// unit's device parameters page, and the defaults when nothing answers.
#include <zelvo/genhd.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/scsi_host.h>
#include <zelvo/string.h>

#include "ktest_ram_host.h"

namespace zelvo::ktest {
namespace {

void revalidate(ram_host& host) {
  run_in_thread([&] { sd_revalidate_disk(host.disk()); }, 1000000, tick_once);
}

KTEST(scsi_disk, write_protect_and_cache_come_from_either_mode_sense_form) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_ram_host* rh = host.rh;
  scsi_device* sdev = host.sdev();
  scsi_disk* sdkp = scsi_disk_of(sdev);
  // The pages follow a block descriptor, except in the RBC page's answer.
  rh->block_descriptor = true;
  static const struct {
    const char* what;
    bool use_10, refuse_6, refuse_10, wp, cache_off, rbc, skip_8, use_192;
    bool use_10_after;  // the form the unit is asked in afterwards
    bool asked_6, asked_10;
    const char* wp_line;
    const char* cache_line;
  } cases[] = {
      {"10-byte header", true, false, false, true, false, false, false, false, true, false, true,
       "Write Protect is on", "Write cache: enabled, read cache: enabled, supports DPO and FUA"},
      {"10 refused, 6 taken for good", true, false, true, true, true, false, false, false, false, true, false,
       "Write Protect is on", "Write cache: disabled, read cache: enabled, supports DPO and FUA"},
      {"6-byte header", false, false, false, false, true, false, false, false, false, true, false,
       "Write Protect is off", "Write cache: disabled, read cache: enabled, supports DPO and FUA"},
      {"6 refused, never upgraded", false, true, false, true, false, false, false, false, false, false, false,
       "Test WP failed, assume Write Enabled", "Asking for cache data failed"},
      {"RBC device parameters page", true, false, false, false, false, true, false, false, true, false, true,
       "Write Protect is off", "Write cache: enabled, read cache: enabled, supports DPO and FUA"},
      {"RBC write cache disabled", false, false, false, false, true, true, false, false, false, true, false,
       "Write Protect is off", "Write cache: disabled, read cache: enabled"},
      {"all pages in 192 bytes", true, false, false, true, false, false, true, true, true, false, true,
       "Write Protect is on", "Write cache: enabled, read cache: enabled, supports DPO and FUA"},
      {"RBC without page 8: defaults", false, false, false, false, false, true, true, false, false, true, false,
       "Write Protect is off", "Assuming drive cache: write through"},
  };
  for (const auto& c : cases) {
    rh->refuse_mode_sense_6 = c.refuse_6;
    rh->refuse_mode_sense_10 = c.refuse_10;
    rh->write_protect = c.wp;
    rh->write_cache_off = c.cache_off;
    rh->nr_mode_sense_6 = rh->nr_mode_sense_10 = 0;
    sdev->use_10_for_ms = c.use_10;
    sdev->type = c.rbc ? TYPE_RBC : TYPE_DISK;
    sdev->skip_ms_page_8 = c.skip_8;
    sdev->use_192_bytes_for_3f = c.use_192;
    sdkp->first_scan = 1;
    u64 mark = log_mark();
    revalidate(host);
    const char* log = log_since(mark);
    KEXPECT(strstr(log, c.wp_line) != nullptr);
    KEXPECT(strstr(log, c.cache_line) != nullptr);
    if (!strstr(log, c.cache_line) || !strstr(log, c.wp_line)) KEXPECT_STREQ(c.what, log);
    KEXPECT_EQ(sdev->use_10_for_ms, c.use_10_after ? 1u : 0u);
    KEXPECT_EQ(rh->nr_mode_sense_6 > 0, c.asked_6);
    KEXPECT_EQ(rh->nr_mode_sense_10 > 0, c.asked_10);
    bool ro = c.wp && !c.refuse_6;
    KEXPECT_EQ(host.disk()->part0.policy, ro ? 1 : 0);
    KEXPECT_EQ(sdkp->write_prot, static_cast<u8>(ro));
  }
  rh->refuse_mode_sense_6 = rh->refuse_mode_sense_10 = rh->write_protect = rh->write_cache_off = false;
  sdev->type = TYPE_DISK;
  sdev->use_10_for_ms = sdev->skip_ms_page_8 = sdev->use_192_bytes_for_3f = 0;
  revalidate(host);
  KEXPECT_EQ(sdkp->WCE, u8{1});
  KEXPECT_EQ(host.disk()->part0.policy, 0);
}

// The write-protect switch is asked for with all pages in 4 bytes, then
// page 0, then all pages in 255 bytes, until one is answered.
KTEST(scsi_disk, write_protect_is_asked_until_one_request_is_answered) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_ram_host* rh = host.rh;
  scsi_disk* sdkp = scsi_disk_of(host.sdev());
  rh->write_protect = true;
  static const struct {
    bool refuse_all, refuse_0;
    u32 min_len;
    const char* logged;
    int policy;
  } cases[] = {
      {true, false, 0, "Write Protect is on", 1},    // page 0
      {false, true, 255, "Write Protect is on", 1},  // all pages, in full
      {true, true, 0, "Test WP failed, assume Write Enabled", 0},
  };
  for (const auto& c : cases) {
    rh->refuse_all_pages = c.refuse_all;
    rh->refuse_page_0 = c.refuse_0;
    rh->all_pages_min_len = c.min_len;
    sdkp->first_scan = 1;
    u64 mark = log_mark();
    revalidate(host);
    KEXPECT(strstr(log_since(mark), c.logged) != nullptr);
    KEXPECT_EQ(host.disk()->part0.policy, c.policy);
  }
  rh->write_protect = rh->refuse_all_pages = rh->refuse_page_0 = false;
  rh->all_pages_min_len = 0;
  revalidate(host);
  KEXPECT_EQ(host.disk()->part0.policy, 0);
}

// After the first scan the switch and the cache settings are logged only
// when they change.
KTEST(scsi_disk, mode_settings_are_logged_again_only_on_change) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  u64 mark = log_mark();
  revalidate(host);
  const char* log = log_since(mark);
  KEXPECT(strstr(log, "Write Protect is") == nullptr);
  KEXPECT(strstr(log, "Write cache:") == nullptr);
  host.rh->write_protect = true;
  host.rh->write_cache_off = true;
  mark = log_mark();
  revalidate(host);
  log = log_since(mark);
  KEXPECT(strstr(log, "Write Protect is on") != nullptr);
  KEXPECT(strstr(log, "Write cache: disabled") != nullptr);
  KEXPECT_EQ(host.sdev()->request_queue->flush_flags, 0u);
  host.rh->write_protect = host.rh->write_cache_off = false;
  revalidate(host);
}

// Mode data that does not hold a usable caching page gives the defaults
// with the reason logged; pages before it are skipped by their own
// lengths, and a broken fixed header is read as the RBC page it is.
KTEST(scsi_disk, malformed_mode_data_gives_the_cache_defaults) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  scsi_disk* sdkp = scsi_disk_of(sdev);
  static const u8 broken_wcd[16] = {0x86, 0x0B, 0x01};
  static const u8 broken_wce[16] = {0x86, 0x0B, 0x00};
  static const u8 cut_short[8] = {4, 0, 0, 0, 0x08};
  static const u8 other_page[16] = {15, 0, 0, 0, 0x0A, 0x0A};
  static const u8 sub_page_first[16] = {13, 0, 0x10, 0, 0x4A, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0x08, 0x12, 0x04};
  static const u8 too_short[4] = {1, 0, 0, 0};
  static const u8 descriptors_past_end[24] = {19, 0, 0, 200, 0x08, 0x12, 0x04};
  static const u8 no_caching_page[16] = {15, 0, 0, 0, 0x0A, 0x0A};
  static const struct {
    const u8* reply;
    u32 len;
    bool all_pages;
    const char* logged;
    const char* cache_line;
    u8 wce;
  } cases[] = {
      {broken_wcd, 16, false, "Missing header in MODE_SENSE response", "Write cache: disabled", 0},
      {broken_wce, 16, false, "Missing header in MODE_SENSE response", "Write cache: enabled", 1},
      {cut_short, 8, false, "Incomplete mode parameter data", "Assuming drive cache: write through", 0},
      {other_page, 16, false, "Got wrong page", "Assuming drive cache: write through", 0},
      {sub_page_first, 16, false, "Write cache: enabled, read cache: enabled, supports DPO and FUA",
       "Write cache: enabled", 1},
      {too_short, 4, false, "Asking for cache data failed", "Assuming drive cache: write through", 0},
      {descriptors_past_end, 24, false, "Got wrong page", "Assuming drive cache: write through", 0},
      {no_caching_page, 16, true, "No Caching mode page present", "Assuming drive cache: write through", 0},
  };
  for (const auto& c : cases) {
    host.rh->mode_reply = c.reply;
    host.rh->mode_reply_len = c.len;
    sdev->skip_ms_page_8 = c.all_pages;
    sdkp->first_scan = 1;
    u64 mark = log_mark();
    revalidate(host);
    const char* log = log_since(mark);
    KEXPECT(strstr(log, c.logged) != nullptr);
    KEXPECT(strstr(log, c.cache_line) != nullptr);
    if (!strstr(log, c.logged) || !strstr(log, c.cache_line)) KEXPECT_STREQ(c.logged, log);
    KEXPECT_EQ(sdkp->WCE, c.wce);
    KEXPECT_EQ(sdkp->write_prot, u8{0});
  }
  host.rh->mode_reply = nullptr;
  sdev->skip_ms_page_8 = 0;
  revalidate(host);
  KEXPECT_EQ(sdkp->WCE, u8{1});
}

// A disk formatted with protection is asked whether the application owns
// the application tag; a failed or wrong answer leaves it unowned.
KTEST(scsi_disk, application_tag_ownership_comes_from_the_control_page) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  scsi_disk* sdkp = scsi_disk_of(sdev);
  KASSERT(sdev->inquiry != nullptr && sdev->inquiry_len > 5);
  u8 saved = sdev->inquiry[5];
  sdev->inquiry[5] |= 0x01;  // protection supported
  host.rh->rc16_protection = 0x01;  // PROT_EN, type 1
  host.rh->app_tag_own = true;
  static const u8 caching_only[24] = {23, 0, 0, 0, 0x08, 0x12, 0x04};
  static const struct {
    bool refuse;
    const u8* reply;
    const char* logged;
    u8 ato;
  } cases[] = {
      {true, nullptr, "getting Control mode page failed, assume no ATO", 0},
      {false, caching_only, "ATO Got wrong page", 0},
      {false, nullptr, nullptr, 1},
  };
  for (const auto& c : cases) {
    host.rh->refuse_mode_sense_6 = c.refuse;
    host.rh->mode_reply = c.reply;
    host.rh->mode_reply_len = c.reply ? sizeof caching_only : 0;
    u64 mark = log_mark();
    revalidate(host);
    const char* log = log_since(mark);
    KEXPECT_EQ(sdkp->protection_type, 1);
    if (c.logged) KEXPECT(strstr(log, c.logged) != nullptr);
    KEXPECT_EQ(sdkp->ATO, c.ato);
  }
  host.rh->app_tag_own = false;
  host.rh->rc16_protection = 0;
  sdev->inquiry[5] = saved;
  revalidate(host);
  KEXPECT_EQ(sdkp->protection_type, 0);
}

// A long mode sense read in the 10-byte form carries its whole 16-bit
// allocation length; the 6-byte form asks for at most 255 bytes.
KTEST(scsi_disk, mode_sense_asks_for_the_whole_length) {
  ram_host host;
  KASSERT(host.rh != nullptr);
  scsi_device* sdev = host.sdev();
  host.rh->block_descriptor = true;
  static const struct { bool ten; u32 len; u8 cdb[9]; } cases[] = {
      {true, 300, {MODE_SENSE_10, 0, 0x3F, 0, 0, 0, 0, 0x01, 0x2C}},
      {false, 300, {MODE_SENSE, 0, 0x3F, 0, 0xFF}},
      {false, 192, {MODE_SENSE, 0, 0x3F, 0, 0xC0}},
  };
  for (const auto& c : cases) {
    sdev->use_10_for_ms = c.ten;
    u8 buffer[512];
    scsi_mode_data data{};
    int result = 0;
    run_in_thread([&] { result = scsi_mode_sense(sdev, 0, 0x3F, buffer, c.len, SD_TIMEOUT, 1, &data, nullptr); },
                  1000000, tick_once);
    KEXPECT_EQ(result, 0);
    KEXPECT_EQ(memcmp(host.rh->last_cdb, c.cdb, c.ten ? 9 : 5), 0);
    KEXPECT_EQ(data.header_length, c.ten ? 8 : 4);
    KEXPECT_EQ(data.block_descriptor_length, 8);
  }
  sdev->use_10_for_ms = 0;
}

}  // namespace
}  // namespace zelvo::ktest
