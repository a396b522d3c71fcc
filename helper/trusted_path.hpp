#pragma once
// Paths the helper may act on as root. A path is trusted when every
// directory from "/" down to it, and the file itself, is owned by root and
// writable by nobody else; a directory that others may write is accepted
// only with the sticky bit, where they cannot replace root's entries. The
// walk opens each component with O_NOFOLLOW below the previous one, so a
// component swapped for a symbolic link while we look is refused.
#include <string>

#include "platform/result.hpp"
#include "unique_fd.hpp"

namespace varnox::helper {

struct TrustedFile {
  UniqueFd fd;            // opened read-only, close-on-exec
  std::string canonical;  // the path with every symbolic link resolved
};

// A root-owned, executable regular file that neither group nor others can
// write, below trusted directories. `what` names it in error texts.
Result<TrustedFile> open_trusted_executable(const std::string& path, std::string_view what);

// A trusted directory (as above); the descriptor is an O_DIRECTORY one.
Result<TrustedFile> open_trusted_directory(const std::string& path, std::string_view what);

// The only core the helper runs: "sing-box" in the directory of the helper's
// own executable, which pkexec runs from its installed place; `requested`
// must name that file. Ownership says little on a filesystem that a user
// mounted (a loop-mounted image's files may claim owner 0), so the file must
// also sit on a mount without nosuid and nodev, which such mounts always
// carry; and it must have a single hard link, so that no link in a directory
// others can write keeps an old or foreign file under the core's name.
Result<TrustedFile> open_installed_core(const std::string& requested);

}  // namespace varnox::helper
