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

// The file has exactly `mode` after every write, whatever mode an earlier
// version or the user left on it: a file we own and rewrite must neither stay
// readable by others nor be locked against us. Files that hold secrets (the
// control-API secret, subscription tokens) are written 0600. Missing
// directories are made as create_private_directories() makes them.
VoidResult write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Creates `dir` and its missing parents with mode 0700, as the XDG base
// directory rules ask; directories that exist are left as they are.
VoidResult create_private_directories(const std::filesystem::path& dir);
// The same for `dir` alone: its parent must exist.
VoidResult create_private_directory(const std::filesystem::path& dir);

// Where a file that cannot be read is moved aside, so that no later write
// overwrites what the user may still want to recover: "<path>.corrupt-<ms>".
std::filesystem::path corrupt_copy_path(const std::filesystem::path& path);

// Reads a whole file. Fails with the system's reason.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Reads a small file that another program may have put in our place: only a
// regular file reached without following a link at its last component, of
// at most `max_bytes`. Opening never blocks (a FIFO or a device there fails
// instead of waiting for a writer), and a file that grows while it is read
// fails too.
Result<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Fault injection for tests: called after the temporary file is complete and
// before the rename. Never set in the product.
void set_atomic_write_hook_for_tests(std::function<void(const std::filesystem::path& temp)> hook);

}  // namespace varnox::platform
