// User and group ids as the kernel keeps them. There is one user namespace,
// so an id maps to itself; -1 stands for "no id" (no mapping, or "leave
// unchanged" in the calls that take several ids).
#pragma once

#include <zelvo/types.h>

namespace zelvo {

struct user_namespace;

struct kuid_t {
  u32 val;
};
struct kgid_t {
  u32 val;
};

inline constexpr kuid_t GLOBAL_ROOT_UID{0};
inline constexpr kgid_t GLOBAL_ROOT_GID{0};
inline constexpr kuid_t INVALID_UID{0xFFFFFFFFu};
inline constexpr kgid_t INVALID_GID{0xFFFFFFFFu};

inline constexpr bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
inline constexpr bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
inline constexpr bool gid_lt(kgid_t a, kgid_t b) { return a.val < b.val; }  // unsigned order
inline constexpr bool gid_gt(kgid_t a, kgid_t b) { return a.val > b.val; }
inline constexpr bool uid_valid(kuid_t u) { return !uid_eq(u, INVALID_UID); }
inline constexpr bool gid_valid(kgid_t g) { return !gid_eq(g, INVALID_GID); }

// Conversions between the ids user programs pass and the kernel's.
inline kuid_t make_kuid(user_namespace*, u32 uid) { return kuid_t{uid}; }
inline kgid_t make_kgid(user_namespace*, u32 gid) { return kgid_t{gid}; }
inline u32 from_kuid(user_namespace*, kuid_t uid) { return uid.val; }
inline u32 from_kgid(user_namespace*, kgid_t gid) { return gid.val; }

// The ids reported in place of one without mapping (-1); 65534 by default.
extern s32 overflowuid;
extern s32 overflowgid;
inline u32 from_kuid_munged(user_namespace* ns, kuid_t uid) {
  u32 v = from_kuid(ns, uid);
  return v == 0xFFFFFFFFu ? static_cast<u32>(overflowuid) : v;
}
inline u32 from_kgid_munged(user_namespace* ns, kgid_t gid) {
  u32 v = from_kgid(ns, gid);
  return v == 0xFFFFFFFFu ? static_cast<u32>(overflowgid) : v;
}

}  // namespace zelvo
