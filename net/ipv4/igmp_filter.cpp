// The interface filter of a multicast group on a device: the source
// filters of every user (socket membership) merged into one state. With
// EXCLUDE users the device excludes the sources that every EXCLUDE user
// excludes and no INCLUDE user includes; without, it includes the sources
// some INCLUDE user includes. Every change here records which sources
// entered or left that state, so that IGMPv3 can report the difference.
#include <zelvo/errno.h>
#include <zelvo/net/igmp.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/route.h>
#include <zelvo/netdevice.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

mc_group* find_group_rcu(in_device* d, u32 group) {
  for (mc_group* im = __atomic_load_n(&d->mc_list, __ATOMIC_ACQUIRE); im; im = im->next)
    if (im->group == group) return im;
  return nullptr;
}

mc_source* find_source(mc_source* list, u32 addr) {
  for (; list; list = list->next)
    if (list->addr == addr) return list;
  return nullptr;
}

void free_source_list(mc_source* s) {
  while (s) {
    mc_source* next = s->next;
    kfree(s);
    s = next;
  }
}

// Whether a source is part of the group's interface state now.
bool source_listed(const mc_group* im, const mc_source* s) {
  if (im->mode_counts[MCAST_EXCLUDE])
    return s->counts[MCAST_EXCLUDE] == im->mode_counts[MCAST_EXCLUDE] && !s->counts[MCAST_INCLUDE];
  return s->counts[MCAST_INCLUDE] != 0;
}

void sf_markstate(mc_group* im) {
  for (mc_source* s = im->sources; s; s = s->next) s->old_in = source_listed(im, s);
}

// Sources that entered or left the state since the mark get their change
// count (a source that left gets a deleted-source record to report it).
// Returns how many changed.
int sf_setstate(mc_group* im) {
  const u8 qrv = im->in_dev->robustness;
  int changes = 0;
  for (mc_source* s = im->sources; s; s = s->next) {
    const bool now_in = source_listed(im, s);
    if (now_in == static_cast<bool>(s->old_in)) continue;
    if (now_in) {
      for (mc_source** pp = &im->deleted_sources; *pp; pp = &(*pp)->next) {
        if ((*pp)->addr != s->addr) continue;
        mc_source* dead = *pp;
        *pp = dead->next;
        kfree(dead);
        break;
      }
      s->change_count = qrv;
    } else {
      s->change_count = 0;
      mc_source* del = find_source(im->deleted_sources, s->addr);
      if (!del) {
        del = static_cast<mc_source*>(kmalloc(sizeof(mc_source), GFP_ATOMIC));
        if (!del) continue;
        *del = *s;
        del->next = im->deleted_sources;
        im->deleted_sources = del;
      }
      del->change_count = qrv;
    }
    changes++;
  }
  return changes;
}

// Removes one filter count of mode from a source: 1 when the source left
// and must still be reported, 0 when freed or still counted, -ESRCH when
// the source had no such count.
int ip_mc_del1_src(mc_group* im, u32 mode, u32 addr) {
  mc_source** pp = &im->sources;
  while (*pp && (*pp)->addr != addr) pp = &(*pp)->next;
  mc_source* s = *pp;
  if (!s || !s->counts[mode]) return -ESRCH;
  if (--s->counts[mode] == 0) ip_rt_multicast_event(im->in_dev);
  if (s->counts[MCAST_EXCLUDE] || s->counts[MCAST_INCLUDE]) return 0;
  *pp = s->next;
  in_device* d = im->in_dev;
  if (s->old_in && igmp_version(d) == 3) {
    s->change_count = igmp_robustness(d);
    s->next = im->deleted_sources;
    im->deleted_sources = s;
    return 1;
  }
  kfree(s);
  return 0;
}

int ip_mc_add1_src(mc_group* im, u32 mode, u32 addr) {
  mc_source** pp = &im->sources;
  while (*pp && (*pp)->addr != addr) pp = &(*pp)->next;
  mc_source* s = *pp;
  if (!s) {
    s = static_cast<mc_source*>(kzalloc(sizeof(mc_source), GFP_ATOMIC));
    if (!s) return -ENOBUFS;
    s->addr = addr;
    *pp = s;
  }
  if (++s->counts[mode] == 1) ip_rt_multicast_event(im->in_dev);
  return 0;
}

// The interface state flipped its mode: every source is reported anew
// within the filter-mode change records.
void mode_changed(mc_group* im) {
  in_device* d = im->in_dev;
  im->change_count = d->change_report_count = igmp_robustness(d);
  for (mc_source* s = im->sources; s; s = s->next) s->change_count = 0;
  igmp_ifc_event(d);
}

// The device's record of the group, locked; null with the error when the
// device or the record is missing.
mc_group* lock_group(in_device* d, u32 group, int* err) {
  *err = -ENODEV;
  if (!d) return nullptr;
  rcu_read_lock();
  mc_group* im = find_group_rcu(d, group);
  *err = im ? 0 : -ESRCH;
  if (im) spin_lock_bh(&im->lock);
  rcu_read_unlock();
  return im;
}

}  // namespace

void ip_rt_multicast_event(in_device* d) { rt_cache_flush(dev_net(d->dev)); }

int ip_mc_add_src(in_device* d, u32 group, u32 mode, int n, const u32* sources, int delta) {
  int err;
  mc_group* im = lock_group(d, group, &err);
  if (!im) return err;
  sf_markstate(im);
  const bool was_exclude = im->filter_mode == MCAST_EXCLUDE;
  if (!delta) im->mode_counts[mode]++;
  int i = 0;
  for (; i < n && !err; ++i) err = ip_mc_add1_src(im, mode, sources[i]);
  if (err) {
    // Leave the filter as it was: undo this user and the sources added.
    if (!delta) im->mode_counts[mode]--;
    for (int j = 0; j < i - 1; ++j) ip_mc_del1_src(im, mode, sources[j]);
  } else if (was_exclude != (im->mode_counts[MCAST_EXCLUDE] != 0)) {
    if (im->mode_counts[MCAST_EXCLUDE]) im->filter_mode = MCAST_EXCLUDE;
    else if (im->mode_counts[MCAST_INCLUDE]) im->filter_mode = MCAST_INCLUDE;
    mode_changed(im);
  } else if (sf_setstate(im)) {
    igmp_ifc_event(d);
  }
  spin_unlock_bh(&im->lock);
  return err;
}

int ip_mc_del_src(in_device* d, u32 group, u32 mode, int n, const u32* sources, int delta) {
  int err;
  mc_group* im = lock_group(d, group, &err);
  if (!im) return err;
  sf_markstate(im);
  if (!delta) {
    if (!im->mode_counts[mode]) {
      spin_unlock_bh(&im->lock);
      return -EINVAL;
    }
    im->mode_counts[mode]--;
  }
  bool went_deleted = false;
  for (int i = 0; i < n; ++i) {
    int rv = ip_mc_del1_src(im, mode, sources[i]);
    if (rv > 0) went_deleted = true;
    if (rv < 0 && !err) err = rv;
  }
  if (im->filter_mode == MCAST_EXCLUDE && !im->mode_counts[MCAST_EXCLUDE] && im->mode_counts[MCAST_INCLUDE]) {
    im->filter_mode = MCAST_INCLUDE;
    mode_changed(im);
  } else if (sf_setstate(im) || went_deleted) {
    igmp_ifc_event(d);
  }
  spin_unlock_bh(&im->lock);
  return err;
}

void ip_mc_clear_src(mc_group* im) {
  spin_lock_bh(&im->lock);
  free_source_list(im->sources);
  free_source_list(im->deleted_sources);
  im->sources = im->deleted_sources = nullptr;
  im->filter_mode = MCAST_EXCLUDE;
  im->mode_counts[MCAST_EXCLUDE] = 1;
  im->mode_counts[MCAST_INCLUDE] = 0;
  spin_unlock_bh(&im->lock);
}

// Lock-free: route lookups ask this while IGMP may hold a group's lock to
// build a report.
int ip_check_mc_rcu(in_device* d, u32 mc_addr, u32 src_addr, u16 proto) {
  mc_group* im = find_group_rcu(d, mc_addr);
  if (!im) return 0;
  if (proto == IPPROTO_IGMP || !src_addr) return 1;
  const u32 excluders = __atomic_load_n(&im->mode_counts[MCAST_EXCLUDE], __ATOMIC_RELAXED);
  for (mc_source* s = __atomic_load_n(&im->sources, __ATOMIC_ACQUIRE); s; s = s->next) {
    if (s->addr != src_addr) continue;
    return s->counts[MCAST_INCLUDE] || s->counts[MCAST_EXCLUDE] != excluders;
  }
  return excluders != 0;
}

}  // namespace zelvo
