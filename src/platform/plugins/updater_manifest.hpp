#pragma once
// The signed update manifest served by the update endpoints:
//   {"version": "1.4.44", "notes": "...", "pub_date": "2026-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64-appimage": {"url": "...", "signature": "..."},
//                  "linux-x86_64-deb": {...}, "linux-x86_64": {...}}}
// A platform entry is chosen by the target and the way the program was
// installed ("<target>-<kind>", then "<target>").
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace varnox::platform {

// major.minor.patch with an optional pre-release and build part; a leading
// "v" is accepted. Pre-releases order below their release.
struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::string pre;  // empty for a release
  static Result<SemVer> parse(std::string_view text);
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

struct UpdateManifest {
  std::string version;  // as written, without a leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;        // package address for the chosen platform
  std::string signature;  // base64 signature text for that package
  nlohmann::json raw;
};

// Reads a manifest and picks the platform entry for `target` and `kind`.
Result<UpdateManifest> parse_update_manifest(const nlohmann::json& json, std::string_view target,
                                             std::string_view kind);

}  // namespace varnox::platform
