// File capabilities: reading the attribute, the sets a program gets at
// execution from it and from the root rules, and its removal on writes.
#include <zelvo/binfmts.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/mount.h>
#include <zelvo/security.h>
#include <zelvo/string.h>

#include "../kernel/ktest_process.h"

namespace zelvo {
namespace {

// The attribute the fake inode answers with: bytes, or an error.
struct attr_answer {
  u8 bytes[32];
  ssize_t size;  // or a negative error
  bool removed;
} answer;

ssize_t fake_getxattr(dentry*, const char* name, void* buffer, size_t size) {
  if (strcmp(name, XATTR_NAME_CAPS)) return -ENODATA;
  if (answer.removed) return -ENODATA;
  if (answer.size < 0 || !buffer) return answer.size;
  if (size < static_cast<size_t>(answer.size)) return -ERANGE;
  memcpy(buffer, answer.bytes, static_cast<size_t>(answer.size));
  return answer.size;
}

int fake_removexattr(dentry*, const char* name) {
  if (strcmp(name, XATTR_NAME_CAPS) || answer.removed) return -ENODATA;
  answer.removed = true;
  return 0;
}

const inode_operations fake_iops = [] {
  inode_operations ops = {};
  ops.getxattr = fake_getxattr;
  ops.removexattr = fake_removexattr;
  return ops;
}();

void put_le32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (8 * i));
}

// A revision-2 attribute (or revision 1 when words is 1) of size bytes.
void set_answer(u32 magic, u32 perm0, u32 inh0, u32 perm1, ssize_t size) {
  memset(&answer, 0, sizeof(answer));
  put_le32(answer.bytes, magic);
  put_le32(answer.bytes + 4, perm0);
  put_le32(answer.bytes + 8, inh0);
  put_le32(answer.bytes + 12, perm1);
  answer.size = size;
}

constexpr u32 REV1 = 0x01000000, REV2 = 0x02000000, EFFECTIVE = 1;

struct program_file {
  inode ino = {};
  dentry d = {};
  vfsmount mnt = {};
  file f = {};
  program_file() {
    ino.i_op = &fake_iops;
    d.d_inode = &ino;
    f.f_path.mnt = &mnt;
    f.f_path.dentry = &d;
  }
};

KTEST(commoncap, reads_file_capability_attribute) {
  program_file pf;
  struct {
    u32 magic;
    ssize_t size;
    int result;
  } cases[] = {
      {REV1, 12, 0},         {REV2 | EFFECTIVE, 20, 0}, {REV2, 12, -EINVAL},  {REV1, 20, -EINVAL},
      {0x03000000, 20, -EINVAL}, {REV2, 3, -EINVAL},    {0, -ENODATA, -ENODATA}, {0, -EOPNOTSUPP, -ENODATA},
      {0, -EIO, -EIO},
  };
  for (auto& c : cases) {
    set_answer(c.magic, 0x3000, 0x5, 0x2, c.size);
    cpu_vfs_cap_data caps;
    KEXPECT_EQ(get_vfs_caps_from_disk(&pf.d, &caps), c.result);
    if (c.result) continue;
    KEXPECT_EQ(caps.magic_etc, c.magic);
    KEXPECT_EQ(caps.permitted.cap[0], 0x3000u);
    KEXPECT_EQ(caps.inheritable.cap[0], 0x5u);
    KEXPECT_EQ(caps.permitted.cap[1], (c.magic & REV2) ? 0x2u : 0u);  // revision 1 has one word
  }
  pf.ino.i_op = nullptr;
  cpu_vfs_cap_data caps;
  KEXPECT_EQ(get_vfs_caps_from_disk(&pf.d, &caps), -ENODATA);
}

// A program's sets at execution, run by uid 1000 or by root.
KTEST(commoncap, execution_takes_file_capabilities) {
  ktest::test_task t;
  program_file pf;
  constexpr u32 NET_RAW = 1u << CAP_NET_RAW;
  struct {
    const char* what;
    u32 uid, euid;  // of the new credentials
    u32 magic;
    ssize_t size;
    u32 bset0;  // the caller's bounding set, word 0
    int result;
    u32 permitted0, permitted1;
    bool effective;
  } cases[] = {
      {"file permitted, not effective", 1000, 1000, REV2, 20, ~0u, 0, NET_RAW, 0x2, false},
      {"file permitted and effective", 1000, 1000, REV2 | EFFECTIVE, 20, ~0u, 0, NET_RAW, 0x2, true},
      {"effective, bounding set lacks one", 1000, 1000, REV2 | EFFECTIVE, 20, ~NET_RAW, -EPERM, 0, 0, false},
      {"not effective, bounding set lacks one", 1000, 1000, REV2, 20, ~NET_RAW, 0, 0, 0x2, false},
      {"malformed attribute", 1000, 1000, REV2, 12, ~0u, -EINVAL, 0, 0, false},
      {"no attribute", 1000, 1000, 0, -ENODATA, ~0u, 0, 0, 0, false},
      {"root gets the bounding set", 0, 0, REV2, 20, ~0u, 0, ~0u, 0x1f, true},
      {"set-user-ID root with file capabilities", 1000, 0, REV2, 20, ~0u, 0, NET_RAW, 0x2, false},
  };
  for (auto& c : cases) {
    set_answer(c.magic, NET_RAW, 0, 0x2, c.size);
    cred* old = prepare_creds();
    old->uid = old->euid = old->suid = old->fsuid = kuid_t{1000};
    old->cap_permitted = old->cap_effective = old->cap_inheritable = kernel_cap_t{};
    old->cap_bset = kernel_cap_t{{c.bset0, 0x1f}};
    const cred* saved = override_creds(old);
    zelvo_binprm bprm = {};
    bprm.file = &pf.f;
    bprm.filename = "/bin/caps";
    bprm.cred = prepare_creds();
    bprm.cred->uid = kuid_t{c.uid};
    bprm.cred->euid = kuid_t{c.euid};
    KEXPECT_EQ(cap_bprm_set_creds(&bprm), c.result);
    if (!c.result) {
      KEXPECT_EQ(bprm.cred->cap_permitted.cap[0], c.permitted0);
      KEXPECT_EQ(bprm.cred->cap_permitted.cap[1], c.permitted1);
      kernel_cap_t expect_eff = c.effective ? bprm.cred->cap_permitted : kernel_cap_t{};
      KEXPECT_EQ(bprm.cred->cap_effective.cap[0], expect_eff.cap[0]);
      KEXPECT_EQ(!!(bprm.prepared & BINPRM_CAP_EFFECTIVE), c.effective);
    }
    abort_creds(bprm.cred);
    revert_creds(saved);
    put_cred(old);
  }

  // Switched off, or on a mount that ignores set-user-ID bits, the
  // attribute is not read.
  set_answer(REV2, NET_RAW, 0, 0, 20);
  for (int way = 0; way < 2; way++) {
    if (way == 0) file_caps_enabled = 0;
    else pf.mnt.mnt_flags = MNTF_NOSUID;
    cred* old = prepare_creds();
    old->uid = old->euid = kuid_t{1000};
    old->cap_permitted = old->cap_effective = kernel_cap_t{};
    const cred* saved = override_creds(old);
    zelvo_binprm bprm = {};
    bprm.file = &pf.f;
    bprm.filename = "/bin/caps";
    bprm.cred = prepare_creds();
    KEXPECT_EQ(cap_bprm_set_creds(&bprm), 0);
    KEXPECT(cap_isclear(bprm.cred->cap_permitted));
    abort_creds(bprm.cred);
    revert_creds(saved);
    put_cred(old);
    file_caps_enabled = 1;
  }
}

// Writes and owner changes remove the attribute; without one, nothing.
KTEST(commoncap, killpriv_removes_the_attribute) {
  program_file pf;
  set_answer(REV2, 1, 0, 0, 20);
  KEXPECT_EQ(cap_inode_need_killpriv(&pf.d), 1);
  KEXPECT_EQ(cap_inode_killpriv(&pf.d), 0);
  KEXPECT(answer.removed);
  KEXPECT_EQ(cap_inode_need_killpriv(&pf.d), 0);
  pf.ino.i_op = nullptr;
  KEXPECT_EQ(cap_inode_need_killpriv(&pf.d), 0);
  KEXPECT_EQ(cap_inode_killpriv(&pf.d), 0);
}

}  // namespace
}  // namespace zelvo
