/*
 * Prepares the configuration directory at start: old cache files go out, shipped databases come
 * in. Both steps get the directory from one helper and give up when it is unknown. The clean-up
 * logs a failure and goes on with the next name, whereas the copy hands its first error back to
 * the caller.
 */
#include "app/setup_files.hpp"

#include <filesystem>
#include <system_error>

#include "platform/debug_text.hpp"
#include "platform/log.hpp"
#include "platform/plugins/atomic_file.hpp"

namespace varnox::app {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::utils";

std::string quoted(const fs::path& path) { return platform::debug_quoted(path.string()); }

// The system's text for an error, with its number as the system reports it.
std::string os_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

Result<fs::path> config_dir(const platform::AppHandle& app) {
  // An empty path is refused, since a file name joined to it would be relative to the working
  // directory.
  if (app.paths().config_dir.empty()) return Err("unknown path");
  return app.paths().config_dir;
}

}  // namespace

void cleanup_legacy_cache_files(platform::AppHandle& app) {
  auto dir = config_dir(app);
  if (!dir) {
    log::warn(kTarget, "[cache-migrate] cannot resolve app config dir: {}", dir.error());
    return;
  }
  for (std::string_view name : kLegacyCacheFiles) {
    const fs::path path = *dir / name;
    // unlink semantics: a directory of that name is a failure, not a removal.
    std::error_code ec;
    // Looks at the entry itself, not at what it points to: a symbolic link with a listed name is
    // removed and its target stays.
    const auto status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) {
      if (ec && ec != std::errc::no_such_file_or_directory)
        log::warn(kTarget, "[cache-migrate] failed to remove {}: {}", quoted(path), os_text(ec));
      continue;
    }
    // fs::remove would delete an empty directory, so directories are turned away before it.
    if (status.type() == fs::file_type::directory) {
      log::warn(kTarget, "[cache-migrate] failed to remove {}: {}", quoted(path),
                os_text(std::make_error_code(std::errc::is_a_directory)));
      continue;
    }
    if (fs::remove(path, ec)) {
      log::info(kTarget, "[cache-migrate] removed legacy cache file: {}", quoted(path));
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      log::warn(kTarget, "[cache-migrate] failed to remove {}: {}", quoted(path), os_text(ec));
    }
  }
}

VoidResult copy_database_files(platform::AppHandle& app) {
  if (app.paths().resource_dir.empty()) return Err("unknown path");
  const fs::path source = app.paths().resource_dir / "resources";
  auto destination = config_dir(app);
  if (!destination) return tl::unexpected(destination.error());
  // Made before the source is looked at, so the directory exists even when there is nothing to
  // copy.
  if (auto made = platform::create_private_directories(*destination); !made) return made;
  std::error_code ec;

  log::info(kTarget, "Copying database files from {} to {}", quoted(source), quoted(*destination));
  (void)fs::status(source, ec);
  // Any failure to look up the folder counts as absent and still returns success, so a start
  // without shipped databases goes on.
  if (ec) {
    log::warn(kTarget, "Resources directory does not exist: {}", quoted(source));
    return {};
  }
  fs::directory_iterator entries(source, ec);
  if (ec) return Err(os_text(ec));
  std::error_code next_ec;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(next_ec)) {
    if (next_ec) return Err(os_text(next_ec));
    const fs::path path = it->path();
    // Only regular files (links followed) named exactly "*.db".
    std::error_code type_ec;
    // The extension begins at the last dot: "a.db" passes, while "a.db-wal", "a.DB" and a bare
    // ".db" do not.
    if (path.extension() != ".db" || !fs::is_regular_file(path, type_ec)) continue;
    if (!path.has_filename()) return Err("Failed to get file name");
    const fs::path target = *destination / path.filename();
    std::error_code exists_ec;
    (void)fs::status(target, exists_ec);
    if (exists_ec) {
      log::info(kTarget, "Copying {} to {}", quoted(path), quoted(target));
      // Never overwrite: a file that appeared meanwhile is left alone.
      fs::copy_file(path, target, fs::copy_options::none, ec);
      if (ec) return Err(os_text(ec));
    } else {
      log::info(kTarget, "Database file already exists, skipping: {}", quoted(target));
    }
  }
  // A failed increment can itself end the loop, so its error is checked again here.
  if (next_ec) return Err(os_text(next_ec));
  return {};
}

}  // namespace varnox::app
