#pragma once
// Signed application updates, toolkit-free: ask the configured endpoints for
// the manifest, download the package for this platform, verify it against
// the configured public key, and install it the way the program was
// installed (an AppImage replaces itself; a .deb goes through pkexec and
// dpkg). Every call blocks; the plugin runs them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/plugins/updater_http.hpp"
#include "platform/plugins/updater_manifest.hpp"
#include "platform/result.hpp"

namespace varnox::platform {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // tried in order
  std::string public_key;              // base64 of the two-line key text
  std::string current_version;
  std::string target = "linux-x86_64";
  // Bounds on what a server may make us read.
  std::uint64_t max_manifest_bytes = 1ull << 20;   // 1 MiB
  std::uint64_t max_package_bytes = 512ull << 20;  // 512 MiB
};

// Waits of a check or download made without a time-out of its own.
inline constexpr std::chrono::milliseconds kUpdaterDefaultTimeout{30000};

enum class InstallKind { AppImage, Deb };

// AppImage when the program runs from one ($APPIMAGE names it), else Deb.
InstallKind detect_install_kind();
std::string_view install_kind_name(InstallKind kind);  // "appimage", "deb"

struct CheckOptions {
  HeaderList headers;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> target;
};

struct PendingUpdate {
  std::string current_version;
  UpdateManifest manifest;
  InstallKind kind = InstallKind::Deb;
  HeaderList headers;  // the check's headers, sent with the download too
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> package;  // set once downloaded and verified
};

struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
  std::function<void()> finished;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  // The newer update offered by the first endpoint that answers a manifest,
  // or none. Placeholders {{current_version}}, {{target}} and {{arch}} in an
  // endpoint are filled in.
  Result<std::optional<PendingUpdate>> check(const CheckOptions& options) const;

  // Downloads the package and verifies its signature; nothing is kept when
  // the signature does not verify. The check's time-out bounds connecting
  // and every stall of the transfer (a package takes as long as it takes
  // while data flows); the package may not exceed max_package_bytes.
  VoidResult download(PendingUpdate& update, const DownloadProgress& progress) const;

  // Installs a downloaded, verified package. A .deb is installed only when
  // its own control file names the offered version and that version is newer
  // than the running one: the signature proves who made a package, not which
  // release it is, so an old signed package offered as new is refused.
  VoidResult install(const PendingUpdate& update) const;

  const UpdaterConfig& config() const noexcept { return config_; }

 private:
  UpdaterConfig config_;
};

}  // namespace varnox::platform
