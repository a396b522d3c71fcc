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

}  // namespace varnox::helper
