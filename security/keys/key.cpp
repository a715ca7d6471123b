// Keys. The key types and keyrings are not built yet, so no key exists and
// every key pointer that credentials and per-user records hold is null.
// These entries accept exactly that and trap on anything else.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/key.h>

namespace zelvo {

key* key_get(key* k) {
  BUG_ON(k);
  return k;
}

void key_put(key* k) { BUG_ON(k); }

// Without keyrings there is no cached search to refresh.
void key_fsuid_changed(task_struct*) {}
void key_fsgid_changed(task_struct*) {}

// Keyrings cannot be created yet.
int install_thread_keyring_to_cred(cred*) { return -ENOMEM; }

}  // namespace zelvo
