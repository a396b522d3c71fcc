/*
 * Finds, fetches, verifies and installs a newer release, in that order. check asks the endpoints
 * for a manifest and turns an offer into a PendingUpdate; download fills its package field once
 * the signature has verified; install refuses an update without a package, then either swaps the
 * AppImage or hands a .deb to dpkg. The PendingUpdate carries the state between these calls, since
 * Updater itself holds just its configuration and its methods are const.
 */
#include "platform/plugins/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/child_process.hpp"
#include "platform/json_depth.hpp"
#include "platform/plugins/updater_signature.hpp"

namespace varnox::platform {
namespace fs = std::filesystem;
namespace {

// `from` must not be empty. The search resumes after the inserted text, so a replacement that
// itself contains `from` is not expanded again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// write may take fewer bytes than asked, so the written part is cut from the front and the rest is
// tried again; an interrupting signal (EINTR) just repeats the call.
VoidResult write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(strerror_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes the new image beside the running one and renames it over it, so the
// AppImage is either the old or the new file, never a half-written one.
VoidResult install_appimage(const std::string& package) {
  const char* image = std::getenv("APPIMAGE");
  if (!image || !*image) return Err("not running from an AppImage");
  // Resolves symbolic links, so that the rename replaces the image file itself and not a link to
  // it.
  const fs::path target = fs::weakly_canonical(image);
  // The temporary file must be in the target's own directory, because rename works only within one
  // filesystem. For App.AppImage the pattern is .App.AppImage.update-XXXXXX, whose X's mkstemp
  // fills in place.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Errf("cannot write the update beside {}: {}", target.string(), strerror_text(errno));
  auto written = write_all(fd, package);
  // mkstemp creates the file with mode 0600, so it must be made executable before it takes the
  // image's place. Each step runs only if the ones before it succeeded, which keeps the first
  // error.
  if (written && ::fchmod(fd, 0755) != 0) written = Err(strerror_text(errno));
  // Flushes the data before the rename; otherwise a crash could leave the image's name on contents
  // that never reached the disk.
  if (written && ::fsync(fd) != 0) written = Err(strerror_text(errno));
  ::close(fd);
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) written = Err(strerror_text(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return Errf("installing the AppImage failed: {}", written.error());
  }
  return {};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The package's own Version must be the one offered, and newer (in Debian's
// order) than the running one.
VoidResult check_deb_version(const fs::path& file, const std::string& offered, const std::string& current) {
  auto field = run_to_completion(CommandSpec{"dpkg-deb", {"-f", file.string(), "Version"}, std::nullopt, {}, false});
  if (!field || !field->success())
    return Errf("cannot read the version of the update package: {}",
                field ? trimmed(field->stderr_text) : field.error());
  const std::string version = trimmed(field->stdout_text);
  // The match is on exact text: a package at 1.4.44-1 is refused when the manifest offers 1.4.44.
  if (version != offered)
    return Errf("the update package is version {}, not the offered {}; refusing to install it", version, offered);
  // dpkg answers by exit status, zero when the relation holds: 1.4.10 gt 1.4.9 succeeds, while
  // equal versions fail and are refused as not newer.
  auto newer = run_to_completion(
      CommandSpec{"dpkg", {"--compare-versions", version, "gt", current}, std::nullopt, {}, false});
  if (!newer) return Errf("cannot compare the update's version: {}", newer.error());
  if (!newer->success())
    return Errf("the update package's version {} is not newer than the running {}; refusing to install it", version,
                current);
  return {};
}

// The verified package goes to a directory only we can write, so it cannot
// be swapped between verification and installation.
VoidResult install_deb(const std::string& package, const std::string& offered, const std::string& current) {
  std::string dir = (fs::temp_directory_path() / "varnox-update-XXXXXX").string();
  // mkdtemp creates the directory with mode 0700 and writes the final name into `dir`. From here
  // on errors are kept in `result` instead of returned, so that the remove_all below is reached.
  if (!::mkdtemp(dir.data())) return Errf("cannot create a directory for the update: {}", strerror_text(errno));
  const fs::path file = fs::path(dir) / "update.deb";
  VoidResult result;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    result = Errf("cannot write the update: {}", strerror_text(errno));
  } else {
    result = write_all(fd, package);
    ::close(fd);
    // dpkg runs as root and must be able to read it.
    if (result && ::chmod(dir.c_str(), 0755) != 0) result = Err(strerror_text(errno));
  }
  // Runs before pkexec, so a package with the wrong version is refused without asking for elevated
  // rights.
  if (result) result = check_deb_version(file, offered, current);
  if (result) {
    CommandSpec spec{"pkexec", {"dpkg", "-i", file.string()}, std::nullopt, {}, false};
    auto output = run_to_completion(spec);
    if (!output) {
      result = Errf("installing the package failed: {}", output.error());
    } else if (!output->success()) {
      std::string detail = output->stderr_text;
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      // -1 is reported when the process left no exit code.
      result = Errf("installing the package failed (exit status {}): {}", output->code ? *output->code : -1, detail);
    }
  }
  // The error_code overload keeps a failed clean-up from throwing or replacing the result of the
  // installation.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

}  // namespace

InstallKind detect_install_kind() {
  const char* image = std::getenv("APPIMAGE");
  return image && *image ? InstallKind::AppImage : InstallKind::Deb;
}

std::string_view install_kind_name(InstallKind kind) { return kind == InstallKind::AppImage ? "appimage" : "deb"; }

// A failed fetch, bad JSON or unusable manifest moves on to the next endpoint, and only the last
// such error is reported when none is left. The first usable manifest settles the matter even when
// it offers nothing newer: later endpoints are not asked.
Result<std::optional<PendingUpdate>> Updater::check(const CheckOptions& options) const {
  auto current = SemVer::parse(config_.current_version);
  if (!current) return tl::unexpected(current.error());
  if (config_.endpoints.empty()) return Err("no update endpoints are configured");
  const std::string target = options.target.value_or(config_.target);
  const InstallKind kind = detect_install_kind();
  std::string last_error;
  for (const auto& endpoint : config_.endpoints) {
    std::string url = replace_all(endpoint, "{{current_version}}", config_.current_version);
    url = replace_all(url, "{{target}}", target);
    url = replace_all(url, "{{arch}}", "x86_64");
    auto body = updater_fetch(url, options.headers, options.timeout.value_or(kUpdaterDefaultTimeout),
                              config_.max_manifest_bytes);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto json = parse_json_bounded(*body);
    if (json.is_discarded()) {
      // A discarded value does not say why parsing failed, so the depth is measured again just to
      // choose the message.
      last_error = json_depth_within(*body)
                       ? std::string("the update manifest is not valid JSON")
                       : fmt::format("the update manifest nests deeper than {} levels", kMaxJsonDepth);
      continue;
    }
    auto manifest = parse_update_manifest(json, target, install_kind_name(kind));
    if (!manifest) {
      last_error = manifest.error();
      continue;
    }
    auto offered = SemVer::parse(manifest->version);
    // An empty optional is a success without an update. When 1.4.44 is running, an offer of 1.4.44
    // or 1.4.44-rc.1 ends here, since neither orders above it.
    if (!offered || *offered <= *current) return std::optional<PendingUpdate>();
    return std::optional<PendingUpdate>(
        PendingUpdate{config_.current_version, std::move(*manifest), kind, options.headers, options.timeout, {}});
  }
  return Errf("Could not fetch a valid release JSON from the remote: {}", last_error);
}

VoidResult Updater::download(PendingUpdate& update, const DownloadProgress& progress) const {
  // Parsed first, so that an unusable key fails before anything is transferred.
  auto key = parse_update_public_key(config_.public_key);
  if (!key) return tl::unexpected(key.error());
  std::string package;
  UpdaterGet request;
  request.url = update.manifest.url;
  request.headers = update.headers;
  request.stall_timeout = update.timeout.value_or(kUpdaterDefaultTimeout);
  const std::uint64_t cap = config_.max_package_bytes;
  bool ok = false, too_large = false;
  std::uint64_t received = 0;  // error pages included: none may be endless
  // This callback cannot stop the transfer, so it only takes notes: an announced length over the
  // cap makes on_data refuse the first piece.
  request.on_head = [&](long status, std::optional<std::uint64_t> length) {
    ok = status == 200;
    too_large = ok && length && *length > cap;
    if (ok && !too_large && progress.started) progress.started(length);
  };
  request.on_data = [&](std::string_view piece) {
    received += piece.size();
    // `!(too_large = true)` sets the flag and yields false, which aborts the transfer. Counting
    // the received bytes covers a server that announces no length.
    if (too_large || received > cap) return !(too_large = true);
    if (!ok) return true;  // an error page is not progress
    package.append(piece);
    if (progress.chunk) progress.chunk(piece.size());
    return true;
  };
  auto done = updater_get(request);
  // Tested before `done`, because the abort also makes updater_get fail, with a less telling text.
  if (too_large) return Errf("Download request failed: the update package is larger than {} bytes", cap);
  if (!done) return Errf("Download request failed: {}", done.error());
  const long status = *done;
  if (status != 200) return Errf("Download request failed with status: {}", status);
  // Tells that the bytes have arrived, not that the package is good: the signature is checked
  // afterwards and may still fail the call.
  if (progress.finished) progress.finished();
  if (auto verified = verify_update_signature(*key, update.manifest.signature, package); !verified)
    return verified;
  // install relies on this order: a package that is set has had its signature verified.
  update.package = std::move(package);
  return {};
}

VoidResult Updater::install(const PendingUpdate& update) const {
  if (!update.package) return Err("the update has not been downloaded");
  if (update.kind == InstallKind::AppImage) return install_appimage(*update.package);
  return install_deb(*update.package, update.manifest.version, update.current_version);
}

}  // namespace varnox::platform
