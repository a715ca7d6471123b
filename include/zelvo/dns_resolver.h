// DNS queries for kernel services, answered by the key-request program and
// cached as keys of type "dns_resolver".
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct cred;
struct key;
struct key_type;

extern key_type key_type_dns_resolver;
extern const cred* dns_resolver_cache;
extern key* dns_resolver_keyring;
extern u32 dns_resolver_debug;

// The answer's length (without its NUL) and a new copy of it (with the
// NUL) through *result, which the caller frees; the key's expiry through
// *expiry when given. type and options may be null.
int dns_query(const char* type, const char* name, size_t namelen, const char* options, char** result,
              s32* expiry);

int init_dns_resolver();
void exit_dns_resolver();

}  // namespace zelvo
