/*
 * Looks up an account, then turns a root process into that user while carrying three network
 * capabilities across the change and the following exec. The steps of become_core_user depend on
 * their order, since each uses privileges that a later one gives up. It stops at the first failure
 * with the process partly changed, so a child that gets an error must not go on to exec.
 */
#include "core_identity.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnox::helper {

namespace {

constexpr int kKept[] = {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE};

bool kept(int cap) {
  for (int k : kKept)
    if (k == cap) return true;
  return false;
}

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

Result<CoreIdentity> core_identity(uid_t uid) {
  errno = 0;
  const passwd* pw = ::getpwuid(uid);
  if (pw == nullptr) return Errf("no account for uid {}; the core runs as the user who asked for it", uid);
  CoreIdentity who{uid, pw->pw_gid, {}, pw->pw_dir ? pw->pw_dir : "/"};
  // A first guess. When it is too small, getgrouplist returns -1 and stores the needed number in
  // count, which sizes the retry; on success count is the real number and the resize after the
  // loop trims the rest.
  int count = 16;
  who.groups.resize(static_cast<std::size_t>(count));
  while (::getgrouplist(pw->pw_name, pw->pw_gid, who.groups.data(), &count) < 0) who.groups.resize(count);
  who.groups.resize(static_cast<std::size_t>(count));
  return who;
}

VoidResult become_core_user(const CoreIdentity& who) {
  // The range goes past the capabilities the kernel knows; for those the drop reports EINVAL,
  // which is ignored.
  for (int cap = 0; cap <= 63; ++cap)
    if (!kept(cap) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
      return Err(failed("dropping capabilities"));
  // Keep the permitted set across the change of uid; never treat uid 0 as
  // holding every capability on exec.
  if (::prctl(PR_SET_SECUREBITS, SECBIT_KEEP_CAPS | SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) != 0)
    return Err(failed("securebits"));
  // Groups and gid go before the uid: leaving uid 0 clears the effective capabilities, and both
  // calls would then fail.
  if (::setgroups(who.groups.size(), who.groups.data()) != 0) return Err(failed("setgroups"));
  if (::setresgid(who.gid, who.gid, who.gid) != 0) return Err(failed("setresgid"));
  if (::setresuid(who.uid, who.uid, who.uid) != 0) return Err(failed("setresuid"));

  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Permitted survived the uid change, effective did not. Inheritable is set too because the
  // kernel raises an ambient capability only if it is both permitted and inheritable.
  for (int cap : kKept) {
    data[CAP_TO_INDEX(cap)].effective |= CAP_TO_MASK(cap);
    data[CAP_TO_INDEX(cap)].permitted |= CAP_TO_MASK(cap);
    data[CAP_TO_INDEX(cap)].inheritable |= CAP_TO_MASK(cap);
  }
  if (::syscall(SYS_capset, &header, data) != 0) return Err(failed("capset"));
  // Ambient capabilities are what a program without file capabilities
  // keeps across exec.
  for (int cap : kKept)
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) return Err(failed("ambient capabilities"));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Err(failed("no_new_privs"));
  return {};
}

}  // namespace varnox::helper
