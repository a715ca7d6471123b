// What the neighbour files share: the table list and the proxy entries'
// part of table set-up, device flushes and notifications.
#pragma once

#include <zelvo/net/neighbour.h>

namespace zelvo {

extern neigh_table* neigh_tables;
extern spinlock neigh_tbl_lock;

// Proxy side of a table: timer and queue at set-up; at a device flush its
// proxy entries go (all of them for a null device) and every held request.
void pneigh_table_init(neigh_table* tbl);
void pneigh_ifdown(neigh_table* tbl, net_device* dev);

// Tells netevent subscribers and the neighbour netlink group of a change.
void neigh_update_notify(neighbour* n);
// Multicasts one neighbour message of type (new or delete) to the group.
void __neigh_notify(neighbour* n, int type, int flags);

// The /proc/net/stat file of a table.
void neigh_stat_proc_create(neigh_table* tbl);
void neigh_stat_proc_remove(neigh_table* tbl);

}  // namespace zelvo
