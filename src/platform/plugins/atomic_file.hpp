#pragma once
// Whole-file writes that never leave a half-written file behind: the bytes go
// to a temporary file beside the target, are flushed to disk, and replace the
// target with one rename.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/result.hpp"

namespace varnox::platform {

// An existing file keeps its mode (so a file made private stays private); a
// new one gets `new_file_mode` (less the umask). Files that hold secrets are
// created with 0600.
VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                 mode_t new_file_mode = 0644);

// Reads a whole file. Fails with the system's reason.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Fault injection for tests: called after the temporary file is complete and
// before the rename. Never set in the product.
void set_atomic_write_hook_for_tests(std::function<void(const std::filesystem::path& temp)> hook);

}  // namespace varnox::platform
