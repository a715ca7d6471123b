// Keys and keyrings, as credentials and per-user records hold them.
#pragma once

namespace zelvo {

struct key;
struct cred;
struct task_struct;

// References on a key; null is accepted.
key* key_get(key* k);
void key_put(key* k);

// The task's file-system ids changed: its keyrings' searches follow.
void key_fsuid_changed(task_struct* task);
void key_fsgid_changed(task_struct* task);

// Gives the credentials a new thread keyring; 0 or a negative error.
int install_thread_keyring_to_cred(cred* nw);

}  // namespace zelvo
