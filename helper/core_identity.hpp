#pragma once
// Who the TUN core runs as. The core follows a configuration that the user,
// or a subscription provider, wrote: its log and cache paths, key files and
// outbounds. So it runs as the invoking user, with nothing of root but the
// three network capabilities a TUN core needs, and every file it writes
// stays the user's. The helper keeps root only for its own DNS work.
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/result.hpp"

namespace varnox::helper {

struct CoreIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home;
};

// The account of `uid`, looked up before forking.
Result<CoreIdentity> core_identity(uid_t uid);

// In the forked child, before exec: becomes that user with CAP_NET_ADMIN,
// CAP_NET_RAW and CAP_NET_BIND_SERVICE as its only (ambient) capabilities.
// The bounding set loses every other one and root's exec rule is switched
// off, so even a caller of uid 0 gets no more; no_new_privs keeps the core
// from gaining any through a set-uid program.
VoidResult become_core_user(const CoreIdentity& who);

}  // namespace varnox::helper
