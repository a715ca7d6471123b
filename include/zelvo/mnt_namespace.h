// Mount namespaces, as the namespace sets hold them.
#pragma once

namespace zelvo {

struct mnt_namespace;
struct user_namespace;
struct fs_struct;

// With CLONE_NEWNS in flags a copy of ns, else ns with a new reference; an
// error pointer on failure.
mnt_namespace* copy_mnt_ns(unsigned long flags, mnt_namespace* ns, user_namespace* user_ns, fs_struct* new_fs);
void put_mnt_ns(mnt_namespace* ns);

}  // namespace zelvo
