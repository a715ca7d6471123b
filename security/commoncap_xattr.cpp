// The capability rules for extended attributes of the "security." name
// space: the file-capability attribute needs CAP_SETFCAP, every other
// security name CAP_SYS_ADMIN; other name spaces are not theirs to judge.
// Writes and owner changes remove a file's capability attribute.
#include <zelvo/capability.h>
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/errno.h>
#include <zelvo/security.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

int security_name_rule(const char* name) {
  static const char security_prefix[] = "security.";
  if (strcmp(name, XATTR_NAME_CAPS) == 0) return capable(CAP_SETFCAP) ? 0 : -EPERM;
  if (strncmp(name, security_prefix, sizeof(security_prefix) - 1) == 0 && !capable(CAP_SYS_ADMIN)) return -EPERM;
  return 0;
}

}  // namespace

int cap_inode_setxattr(dentry*, const char* name, const void*, size_t, int) { return security_name_rule(name); }

int cap_inode_removexattr(dentry*, const char* name) { return security_name_rule(name); }

int cap_inode_need_killpriv(dentry* d) {
  inode* ino = d->d_inode;
  if (!ino->i_op || !ino->i_op->getxattr) return 0;
  return ino->i_op->getxattr(d, XATTR_NAME_CAPS, nullptr, 0) > 0 ? 1 : 0;
}

int cap_inode_killpriv(dentry* d) {
  inode* ino = d->d_inode;
  if (!ino->i_op || !ino->i_op->removexattr) return 0;
  return ino->i_op->removexattr(d, XATTR_NAME_CAPS);
}

}  // namespace zelvo
