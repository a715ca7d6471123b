// What the two inotify files share: the watch mark with its descriptor,
// the queued event's private record, and the group hooks.
#pragma once

#include <zelvo/fsnotify_backend.h>

namespace zelvo {

struct inotify_inode_mark {
  fsnotify_mark fsn_mark;
  int wd;  // -1 while not in the descriptor map
};

struct inotify_event_private_data {
  fsnotify_event_private_data fsnotify_event_priv_data;
  int wd;
};

extern const fsnotify_ops inotify_fsnotify_ops;
extern kmem_cache* inotify_inode_mark_cachep;
extern kmem_cache* event_priv_cachep;

// Queues the ignored record of a mark being destroyed and takes it out of
// the descriptor map.
void inotify_ignored_and_remove_idr(fsnotify_mark* fsn_mark, fsnotify_group* group);

}  // namespace zelvo
