/*
 * Reads the update manifest and puts versions in order. parse_update_manifest validates the
 * version through SemVer::parse, copies the descriptive fields and picks one package entry.
 * Comparison goes by major, minor and patch first, and by compare_pre only when these are equal.
 * Malformed versions and manifests come back as error results.
 */
#include "platform/plugins/updater_manifest.hpp"

#include <charconv>
#include <vector>

namespace varnox::platform {
namespace {

// The text must be a whole decimal number without leading zeros: 0 and 10 pass, while 01, +1 and
// 1x do not. from_chars also reports a value too large for the type, which is refused as well.
bool parse_number(std::string_view text, unsigned long long& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Yields at least one part and keeps empty ones: 1..2 gives 1, an empty part and 2, so
// SemVer::parse can refuse a missing number. The parts are views into `text`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Pre-release identifiers compare numerically when numeric, numbers first.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  if (a == b) return std::strong_ordering::equal;
  // An empty text stands for a release, which orders above its pre-releases: 1.4.44-rc.1 is below
  // 1.4.44.
  if (a.empty()) return std::strong_ordering::greater;
  if (b.empty()) return std::strong_ordering::less;
  auto left = split(a, '.'), right = split(b, '.');
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool ln = all_digits(left[i]), rn = all_digits(right[i]);
    if (ln && rn) {
      // The number with more digits counts as larger, so rc.9 is below rc.10; equal lengths
      // compare as text. Without a conversion, long numbers cannot overflow.
      if (left[i].size() != right[i].size()) return left[i].size() <=> right[i].size();
      if (auto c = left[i].compare(right[i]); c != 0) return c <=> 0;
    } else if (ln != rn) {
      return ln ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = left[i].compare(right[i]); c != 0) {
      return c <=> 0;
    }
  }
  // The shared parts are all equal, so the longer list wins: rc is below rc.1.
  return left.size() <=> right.size();
}

// A value of another type counts as absent, so a version given as a number is reported as missing.
std::optional<std::string> optional_text(const nlohmann::json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && rest[0] == 'v') rest.remove_prefix(1);
  // The build part goes first, since it may contain a dash: 1.4.44+a-b has no pre-release. It is
  // not stored, so versions that differ only there compare equal.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) rest = rest.substr(0, plus);
  SemVer version;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (version.pre.empty()) return Errf("invalid version: {}", text);
  }
  auto parts = split(rest, '.');
  if (parts.size() != 3 || !parse_number(parts[0], version.major) || !parse_number(parts[1], version.minor) ||
      !parse_number(parts[2], version.patch))
    return Errf("invalid version: {}", text);
  return version;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  return compare_pre(pre, other.pre);
}

Result<UpdateManifest> parse_update_manifest(const nlohmann::json& json, std::string_view target,
                                             std::string_view kind) {
  if (!json.is_object()) return Err("the update manifest is not a JSON object");
  auto version = optional_text(json, "version");
  if (!version) return Err("the update manifest has no `version`");
  // Only validity matters here. It also guarantees that the text is not empty, which reading its
  // first character below needs.
  if (auto parsed = SemVer::parse(*version); !parsed) return tl::unexpected(parsed.error());
  UpdateManifest manifest;
  manifest.version = (*version)[0] == 'v' ? version->substr(1) : *version;
  manifest.notes = optional_text(json, "notes");
  manifest.date = optional_text(json, "pub_date");
  manifest.raw = json;

  auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object()) return Err("the update manifest has no `platforms`");
  // Target linux-x86_64 and kind deb look for linux-x86_64-deb, then linux-x86_64. The first key
  // present decides: if its entry is incomplete, the manifest fails instead of falling back to the
  // next key.
  const std::string keys[] = {std::string(target) + "-" + std::string(kind), std::string(target)};
  for (const auto& key : keys) {
    auto entry = platforms->find(key);
    if (entry == platforms->end()) continue;
    auto url = entry->is_object() ? optional_text(*entry, "url") : std::nullopt;
    auto signature = entry->is_object() ? optional_text(*entry, "signature") : std::nullopt;
    if (!url || !signature) return Errf("the update manifest entry `{}` needs `url` and `signature`", key);
    manifest.url = std::move(*url);
    manifest.signature = std::move(*signature);
    return manifest;
  }
  return Errf("the update manifest has no package for `{}`", keys[0]);
}

}  // namespace varnox::platform
