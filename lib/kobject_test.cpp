// Kernel objects: lifetimes, names and paths, sets, failed adds, rename
// and move, the namespace registry and attribute dispatch.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>

#include "kobject_test_util.h"

namespace zelvo {
namespace {

using namespace kobject_test;

KTEST(kobject, release_runs_once_on_the_last_put_and_after_the_child_leaves) {
  released.count = 0;
  owner* parent = new_owner(1);
  owner* child = new_owner(2);
  KASSERT(kobject_add(&parent->kobj, nullptr, "zt_parent") == 0);
  KASSERT(kobject_add(&child->kobj, &parent->kobj, "zt_%s", "child") == 0);
  KEXPECT(exists(&parent->kobj, "zt_child"));
  KEXPECT_EQ(refs(&parent->kobj), 2);  // its own and the child's

  kobject_put(&parent->kobj);  // the child still holds the parent
  KEXPECT_EQ(released.count, 0);
  KEXPECT(exists(nullptr, "zt_parent"));

  kobject_get(&child->kobj);
  kobject_put(&child->kobj);
  KEXPECT_EQ(released.count, 0);
  kobject_put(&child->kobj);
  // The child leaves its parent before its own release runs, so the parent
  // goes first, each exactly once.
  KEXPECT_EQ(released.count, 2);
  KEXPECT_EQ(released.ids[0], 1);
  KEXPECT_EQ(released.ids[1], 2);
  KEXPECT(!exists(nullptr, "zt_parent"));
}

KTEST(kobject, a_parent_deleted_first_keeps_its_child_until_the_child_goes) {
  released.count = 0;
  owner* parent = new_owner(1);
  owner* child = new_owner(2);
  KASSERT(kobject_add(&parent->kobj, nullptr, "zt_gone") == 0);
  KASSERT(kobject_add(&child->kobj, &parent->kobj, "kid") == 0);
  sysfs_dirent* kid_dir = child->kobj.sd;
  kobject_del(&parent->kobj);
  KEXPECT(!exists(nullptr, "zt_gone"));
  KEXPECT(parent->kobj.sd == nullptr && !parent->kobj.state_in_sysfs);
  // A new object cannot be added under the deleted parent.
  owner* late = new_owner(3);
  KEXPECT_EQ(kobject_add(&late->kobj, &parent->kobj, "late"), -ENOENT);
  kobject_put(&late->kobj);
  KEXPECT(child->kobj.sd == kid_dir);
  kobject_put(&parent->kobj);
  KEXPECT_EQ(released.count, 1);  // only the late one
  kobject_put(&child->kobj);
  KEXPECT_EQ(released.count, 3);
}

KTEST(kobject, names_paths_and_renaming_without_a_format) {
  owner* a = new_owner(1);
  owner* b = new_owner(2);
  owner* c = new_owner(3);
  KASSERT(kobject_add(&a->kobj, nullptr, "a") == 0);
  KASSERT(kobject_add(&b->kobj, &a->kobj, "b") == 0);
  KASSERT(kobject_add(&c->kobj, &b->kobj, "c") == 0);
  char* path = kobject_get_path(&c->kobj, GFP_KERNEL);
  KEXPECT_STREQ(path, "/a/b/c");
  kfree(path);

  owner* slash = new_owner(4);
  KASSERT(kobject_add(&slash->kobj, &b->kobj, "x/y") == 0);
  KEXPECT_STREQ(kobject_name(&slash->kobj), "x!y");
  KEXPECT(exists(&b->kobj, "x!y"));
  KEXPECT_EQ(kobject_set_name(&slash->kobj, nullptr), 0);
  KEXPECT_STREQ(kobject_name(&slash->kobj), "x!y");
  path = kobject_get_path(&slash->kobj, GFP_KERNEL);
  KEXPECT_STREQ(path, "/a/b/x!y");
  kfree(path);

  // A nameless object on the way up gives no path.
  kobject loose{};
  kobject_init(&loose, &owner_ktype);
  loose.parent = &c->kobj;
  KEXPECT(kobject_get_path(&loose, GFP_KERNEL) == nullptr);
  loose.parent = nullptr;

  owner* order[] = {slash, c, b, a};
  for (owner* o : order) kobject_put(&o->kobj);
}

KTEST(kobject, kset_members_hold_the_set_and_are_found_by_name) {
  kset* set = kset_create_and_add("zt_set", nullptr, nullptr);
  KASSERT(set != nullptr);
  KEXPECT(exists(nullptr, "zt_set"));
  int base = refs(&set->kobj);

  owner* m1 = new_owner(1);
  owner* m2 = new_owner(2);
  m1->kobj.kset = m2->kobj.kset = set;
  KASSERT(kobject_add(&m1->kobj, nullptr, "dup") == 0);
  KEXPECT(m1->kobj.parent == &set->kobj);
  KEXPECT(exists(&set->kobj, "dup"));
  KEXPECT_EQ(refs(&set->kobj), base + 2);  // parent and membership

  kobject* found = kset_find_obj(set, "dup");
  KEXPECT(found == &m1->kobj);
  KEXPECT_EQ(refs(&m1->kobj), 2);
  kobject_put(found);
  KEXPECT(kset_find_obj(set, "none") == nullptr);

  // A member on its way out ends the search, even with a later namesake.
  list_add_tail(&m2->kobj.entry, &set->list);
  kobject_set_name(&m2->kobj, "dup");
  atomic_set(&m1->kobj.kref.refcount, 0);
  KEXPECT(kset_find_obj(set, "dup") == nullptr);
  atomic_set(&m1->kobj.kref.refcount, 1);
  list_del_init(&m2->kobj.entry);

  kobject_del(&m1->kobj);
  KEXPECT_EQ(refs(&set->kobj), base);
  KEXPECT(list_empty(&set->list));
  kobject_del(&m1->kobj);  // a second delete drops nothing more
  KEXPECT_EQ(refs(&set->kobj), base);
  kobject_put(&m1->kobj);
  kobject_put(&m2->kobj);
  kset_unregister(set);
  KEXPECT(!exists(nullptr, "zt_set"));
}

KTEST(kobject, a_failed_add_leaves_no_trace_and_is_disposed_of_by_put) {
  released.count = 0;
  kset* set = kset_create_and_add("zt_set2", nullptr, nullptr);
  owner* first = new_owner(1);
  owner* second = new_owner(2);
  first->kobj.kset = second->kobj.kset = set;
  KASSERT(kobject_add(&first->kobj, nullptr, "same") == 0);
  int base = refs(&set->kobj);

  u64 mark = ktest::log_mark();
  KEXPECT_EQ(kobject_add(&second->kobj, nullptr, "same"), -EEXIST);
  KEXPECT(strstr(ktest::log_since(mark),
                 "kobject_add_internal failed for same with -EEXIST, don't try to register things with the same "
                 "name in the same directory.") != nullptr);
  KEXPECT(second->kobj.parent == nullptr);
  KEXPECT(list_empty(&second->kobj.entry));
  KEXPECT_EQ(refs(&set->kobj), base);
  kobject_put(&second->kobj);
  KEXPECT_EQ(released.count, 1);

  // Other failures: a parent without a directory, an empty name, an
  // uninitialised object.
  owner* orphan = new_owner(3);
  owner* nodir = new_owner(4);
  kobject_set_name(&nodir->kobj, "nodir");
  mark = ktest::log_mark();
  KEXPECT_EQ(kobject_add(&orphan->kobj, &nodir->kobj, "orphan"), -ENOENT);
  KEXPECT(strstr(ktest::log_since(mark), "kobject_add_internal failed for orphan (error: -2 parent: nodir)") !=
          nullptr);
  KEXPECT_EQ(refs(&nodir->kobj), 1);
  KEXPECT_EQ(kobject_add(&orphan->kobj, nullptr, "%s", ""), -EINVAL);
  kobject raw{};
  KEXPECT_EQ(kobject_add(&raw, nullptr, "raw"), -EINVAL);
  kobject* dynamic = kobject_create_and_add("same", &first->kobj);  // a different directory
  KEXPECT(dynamic != nullptr);
  mark = ktest::log_mark();
  KEXPECT(kobject_create_and_add("zt_set2", nullptr) == nullptr);
  KEXPECT(strstr(ktest::log_since(mark), "kobject_create_and_add: kobject_add error: -17") != nullptr);

  kobject_put(&orphan->kobj);
  kobject_put(&nodir->kobj);
  kobject_put(kset_find_obj(set, "same"));
  kobject_put(dynamic);
  kobject_put(&first->kobj);
  kset_unregister(set);
}

KTEST(kobject, rename_and_move_change_the_directory_or_nothing) {
  owner* top = new_owner(1);
  owner* other = new_owner(2);
  owner* obj = new_owner(3);
  owner* sibling = new_owner(4);
  KASSERT(kobject_add(&top->kobj, nullptr, "zt_top") == 0);
  KASSERT(kobject_add(&other->kobj, nullptr, "zt_other") == 0);
  KASSERT(kobject_add(&obj->kobj, &top->kobj, "old") == 0);
  KASSERT(kobject_add(&sibling->kobj, &top->kobj, "taken") == 0);

  KEXPECT_EQ(kobject_rename(&obj->kobj, "taken"), -EEXIST);
  KEXPECT_STREQ(kobject_name(&obj->kobj), "old");
  KEXPECT_EQ(kobject_rename(&obj->kobj, "new"), 0);
  KEXPECT_STREQ(kobject_name(&obj->kobj), "new");
  KEXPECT(exists(&top->kobj, "new") && !exists(&top->kobj, "old"));
  KEXPECT_EQ(kobject_rename(&top->kobj, "x"), -EINVAL);  // no parent
  KEXPECT_EQ(refs(&top->kobj), 3);

  KEXPECT_EQ(kobject_move(&obj->kobj, &other->kobj), 0);
  KEXPECT(obj->kobj.parent == &other->kobj);
  KEXPECT(exists(&other->kobj, "new") && !exists(&top->kobj, "new"));
  KEXPECT_EQ(refs(&top->kobj), 2);
  KEXPECT_EQ(refs(&other->kobj), 2);
  KEXPECT_EQ(kobject_move(&sibling->kobj, &other->kobj), 0);
  KEXPECT_EQ(kobject_rename(&sibling->kobj, "new"), -EEXIST);

  KEXPECT_EQ(kobject_move(&obj->kobj, nullptr), 0);  // to the top of /sys
  KEXPECT(exists(nullptr, "new"));
  KEXPECT(obj->kobj.parent == nullptr);
  KEXPECT_EQ(refs(&other->kobj), 2);

  owner* order[] = {sibling, obj, other, top};
  for (owner* o : order) kobject_put(&o->kobj);
  KEXPECT(!exists(nullptr, "new"));
}

KTEST(kobject, default_attributes_become_files) {
  kobj_attr shown = {{"shown", 0444}, [](kobject*, kobj_attr*, char* buf) -> ssize_t {
                       strcpy(buf, "1\n");
                       return 2;
                     },
                     nullptr};
  kobj_attr empty = {{"empty", 0200}, nullptr, nullptr};
  attribute* attrs[] = {&shown.attr, &empty.attr, nullptr};
  ktype with_attrs = {.release = owner_release, .sysfs_ops = &kobj_sysfs_ops, .default_attrs = attrs};
  owner* o = new_owner(1, &with_attrs);
  KASSERT(kobject_add(&o->kobj, nullptr, "zt_attrs") == 0);
  KEXPECT(exists(&o->kobj, "shown") && exists(&o->kobj, "empty"));

  char buf[8];
  KEXPECT_EQ(kobj_sysfs_ops.show(&o->kobj, &shown.attr, buf), 2);
  KEXPECT_STREQ(buf, "1\n");
  KEXPECT_EQ(kobj_sysfs_ops.show(&o->kobj, &empty.attr, buf), -EIO);
  KEXPECT_EQ(kobj_sysfs_ops.store(&o->kobj, &shown.attr, "1", 1), -EIO);

  // A duplicate default attribute fails the add and removes the directory.
  attribute* twice[] = {&shown.attr, &shown.attr, nullptr};
  with_attrs.default_attrs = twice;
  owner* dup = new_owner(2, &with_attrs);
  KEXPECT_EQ(kobject_add(&dup->kobj, nullptr, "zt_dup"), -EEXIST);
  KEXPECT(!exists(nullptr, "zt_dup"));
  kobject_put(&dup->kobj);
  kobject_put(&o->kobj);
}

KTEST(kobject, init_reports_misuse) {
  u64 mark = ktest::log_mark();
  kobject k{};
  kobject_init(&k, nullptr);
  KEXPECT(!k.state_initialized);
  KEXPECT(strstr(ktest::log_since(mark), "must have a ktype to be initialized properly!") != nullptr);
  kobject_init(&k, &owner_ktype);
  k.uevent_suppress = 1;
  mark = ktest::log_mark();
  kobject_init(&k, &owner_ktype);
  KEXPECT(strstr(ktest::log_since(mark), "tried to init an initialized object, something is seriously wrong.") !=
          nullptr);
  KEXPECT(k.uevent_suppress);  // the owner's bit is kept
  KEXPECT_EQ(refs(&k), 1);
}

}  // namespace
}  // namespace zelvo
