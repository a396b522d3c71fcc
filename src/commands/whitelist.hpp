#pragma once
// The host allowlist: SHA-256 digests of trusted host suffixes, three built
// in and the rest fetched from a remote list and cached in a store file.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/app_handle.hpp"
#include "platform/plugins/store.hpp"

namespace varnox::commands {

inline constexpr std::string_view kWhitelistStoreFile = "whitelist_cache.json";
inline constexpr std::int64_t kWhitelistMaxAgeSeconds = 86400;
inline constexpr std::int64_t kWhitelistRefreshSeconds = 21600;

// Digests of the host suffixes that are always allowed: the maker's own
// domains (placeholders under the reserved ".invalid" domain for now:
// "varnox.invalid", "subscribe.varnox.invalid", "sub.varnox.invalid").
extern const std::array<std::string_view, 3> BUILTIN_ALLOWLIST_DIGESTS;

// SHA-256 of the UTF-8 bytes, 64 lower-case hex digits.
std::string compute_sha256_hex(std::string_view text);

// The suffixes of a host split at every ".", shortest first.
std::vector<std::string> hostname_suffix_candidates(const std::vector<std::string>& labels);
// Splits a host at every "." (empty pieces kept).
std::vector<std::string> split_labels(std::string_view host);

// Whether the text is an IPv4 or IPv6 address (brackets allowed).
bool is_ip_literal(std::string_view host);
// The texts whose digests allow `host`: its suffixes, shortest first, for a
// host name (suffixes that are addresses left out); the address alone for
// an address.
std::vector<std::string> allowlist_candidates(std::string_view host);

// Whether the host or one of its parent domains is allowed; an address only
// by its own entry.
bool verify_hostname(std::string_view host, platform::AppHandle& app);

std::shared_ptr<platform::Store> open_whitelist_store(platform::AppHandle& app);
void save_whitelist_cache(platform::AppHandle& app, const std::vector<std::string>& hashes);
std::vector<std::string> load_whitelist_hashes(platform::AppHandle& app);
std::optional<std::uint64_t> load_whitelist_timestamp(platform::AppHandle& app);

// Fresh when `updated_at` is present and less than a day old (a time in the
// future counts as age 0; a clock before 1970 counts as fresh).
bool whitelist_cache_is_fresh(std::optional<std::uint64_t> updated_at, std::int64_t now_unix_seconds);

// The remote list's trimmed non-empty lines.
std::vector<std::string> parse_whitelist_text(std::string_view text);
asio::awaitable<std::optional<std::vector<std::string>>> fetch_whitelist_from_remote();

// One check of the refresh loop: fetches and saves the list when stale.
asio::awaitable<void> refresh_whitelist_once(platform::AppHandle& app);
// Starts the refresh loop (every 6 h, first check at once) and returns.
void spawn_whitelist_refresh_task(platform::AppHandle& app);

// Command `verify_deep_link_url`.
asio::awaitable<bool> verify_deep_link_url(platform::AppHandle& app, std::string url);

}  // namespace varnox::commands
