// Attribute groups: files made and removed together, visibility and its
// updates, and undoing a failed creation without touching other files.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>

#include "ktest_sysfs.h"

namespace zelvo {
namespace {

attribute a_attr = {"a", 0644}, b_attr = {"b", 0444}, dup_attr = {"a", 0600};

// The permission bits of the file at path, or -1 when there is none.
int mode_of(ktest::sysfs_env& e, const char* path) {
  kstat st;
  return vfs_stat(e.name(path), &st) ? -1 : st.mode & 07777;
}

// "a" (index 0) always shows, with world write added; "b" gets what
// hidden_bits holds (0 hides it).
u16 hidden_bits = 0;
u16 hide_b(kobject*, attribute* attr, int index) {
  if (attr == &b_attr) return hidden_bits;
  return index == 0 ? 0002 : 0;
}

KTEST(sysfs_group, files_come_and_go_together) {
  ktest::sysfs_env e;
  ktest::test_kobj o("zt_group");
  attribute* both[] = {&a_attr, &b_attr, nullptr};
  const attribute_group named = {"params", nullptr, both};
  KEXPECT_EQ(sysfs_create_group(o, &named), 0);
  KEXPECT_EQ(mode_of(e, "zt_group/params/a"), 0644);
  KEXPECT_EQ(mode_of(e, "zt_group/params/b"), 0444);
  KEXPECT_EQ(sysfs_create_group(o, &named), -EEXIST);
  KEXPECT_EQ(sysfs_update_group(o, &named), -EEXIST);
  sysfs_remove_group(o, &named);
  KEXPECT_EQ(mode_of(e, "zt_group/params"), -1);
  // Removing a named group that is not there changes nothing.
  KASSERT(sysfs_create_file(o, &a_attr) == 0);
  sysfs_remove_group(o, &named);
  KEXPECT_EQ(mode_of(e, "zt_group/a"), 0644);

  // A clash with an existing file takes back what the group made and
  // leaves the existing file alone.
  attribute* clash[] = {&b_attr, &dup_attr, nullptr};
  const attribute_group flat = {nullptr, nullptr, clash};
  KEXPECT_EQ(sysfs_create_group(o, &flat), -EEXIST);
  KEXPECT_EQ(mode_of(e, "zt_group/b"), -1);
  KEXPECT_EQ(mode_of(e, "zt_group/a"), 0644);
  const attribute_group named_clash = {"params", nullptr, clash};
  attribute* twice[] = {&a_attr, &dup_attr, nullptr};
  const attribute_group named_twice = {"params", nullptr, twice};
  KEXPECT_EQ(sysfs_create_group(o, &named_twice), -EEXIST);
  KEXPECT_EQ(mode_of(e, "zt_group/params"), -1);
  KEXPECT_EQ(sysfs_create_group(o, &named_clash), 0);

  // Merged attributes join the named group's directory and leave it again.
  attribute* extra[] = {&a_attr, nullptr};
  const attribute_group merge = {"params", nullptr, extra};
  KEXPECT_EQ(sysfs_merge_group(o, &merge), -EEXIST);
  KEXPECT_EQ(mode_of(e, "zt_group/params/a"), 0600);  // the clashing file stays
  attribute c_attr = {"c", 0400};
  attribute* extra_c[] = {&c_attr, nullptr};
  const attribute_group merge_c = {"params", nullptr, extra_c};
  KEXPECT_EQ(sysfs_merge_group(o, &merge_c), 0);
  KEXPECT_EQ(mode_of(e, "zt_group/params/c"), 0400);
  sysfs_unmerge_group(o, &merge_c);
  KEXPECT_EQ(mode_of(e, "zt_group/params/c"), -1);
  const attribute_group elsewhere = {"nosuch", nullptr, extra_c};
  KEXPECT_EQ(sysfs_merge_group(o, &elsewhere), -ENOENT);
  sysfs_remove_group(o, &named_clash);
  sysfs_remove_file(o, &a_attr);
}

KTEST(sysfs_group, visibility_hides_files_and_updates_follow_it) {
  ktest::sysfs_env e;
  ktest::test_kobj o("zt_group");
  attribute* both[] = {&a_attr, &b_attr, nullptr};
  const attribute_group flat = {nullptr, hide_b, both};
  hidden_bits = 0;
  KEXPECT_EQ(sysfs_create_group(o, &flat), 0);
  KEXPECT_EQ(mode_of(e, "zt_group/a"), 0646);
  KEXPECT_EQ(mode_of(e, "zt_group/b"), -1);

  hidden_bits = 0020;
  KEXPECT_EQ(sysfs_update_group(o, &flat), 0);
  KEXPECT_EQ(mode_of(e, "zt_group/a"), 0646);
  KEXPECT_EQ(mode_of(e, "zt_group/b"), 0464);

  hidden_bits = 0;
  KEXPECT_EQ(sysfs_update_group(o, &flat), 0);
  KEXPECT_EQ(mode_of(e, "zt_group/b"), -1);
  KEXPECT_EQ(mode_of(e, "zt_group/a"), 0646);
  sysfs_remove_group(o, &flat);
  KEXPECT_EQ(mode_of(e, "zt_group/a"), -1);

  // Without an attribute list the group is refused.
  const attribute_group empty = {"empty", nullptr, nullptr};
  KEXPECT_EQ(sysfs_create_group(o, &empty), -EINVAL);
}

KTEST(sysfs_group, links_in_a_group_directory) {
  ktest::sysfs_env e;
  ktest::test_kobj o("zt_group");
  ktest::test_kobj target("zt_target");
  attribute* none[] = {nullptr};
  const attribute_group named = {"holders", nullptr, none};
  KASSERT(sysfs_create_group(o, &named) == 0);
  KEXPECT_EQ(sysfs_add_link_to_group(o, "holders", target, "t"), 0);
  KEXPECT_EQ(e.readlink("zt_group/holders/t"), 15);
  KEXPECT_STREQ(e.buf, "../../zt_target");
  KEXPECT_EQ(sysfs_add_link_to_group(o, "nosuch", target, "t"), -ENOENT);
  sysfs_remove_link_from_group(o, "holders", "t");
  KEXPECT_EQ(e.readlink("zt_group/holders/t"), -ENOENT);
  sysfs_remove_group(o, &named);
}

}  // namespace
}  // namespace zelvo
