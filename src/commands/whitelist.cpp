/*
 * Decides whether a host is on the allowlist by hashing the host and its parent domains and
 * looking for each digest among the built-in and the cached ones. The cached list lives in a store
 * file together with the time of its last update. A background loop checks that time and replaces
 * the list after a successful download, while host checks read the store afresh, so a new list
 * takes effect without a restart. The deep link command parses its URL first and passes on only
 * the normalised host.
 */
#include "commands/whitelist.hpp"

#include <openssl/evp.h>

#include <asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fmt/format.h>

#include "commands/endpoints_defaults.hpp"
#include "commands/http_client.hpp"
#include "commands/url.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "utils/trim.hpp"

namespace varnox::commands {
namespace {
constexpr std::string_view kTarget = "quorlet_sing_box_lib::commands::whitelist";
constexpr std::string_view kDeepLinkTarget = "quorlet_sing_box_lib::commands::config_fetch";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

// Compared as text with the output of compute_sha256_hex, so an entry must be lower-case hex. It
// must also be the digest of a lower-case suffix, because parse_url delivers hosts in lower case.
const std::array<std::string_view, 3> BUILTIN_ALLOWLIST_DIGESTS = {
    "541e5f13081890b237b0a92bfb45fd585de6c77ca329a163ec42e06eca76a9a3",
    "73b2223c245530e9503143db69298a7f2cd20a497f25d3fcd1467b1ad951321c",
    "d5c0a9415f5351bb658f78a9f55530e8ddb439ec39daa757b04c088ef20c3972",
};

std::string compute_sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(length * 2);
  // Two digits per byte, with the leading zero kept: 0x0a is "0a". SHA-256 yields 32 bytes, hence
  // 64 digits.
  for (unsigned int i = 0; i < length; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

// There is always at least one label: an empty host gives one empty label, and "a..b" gives "a",
// "" and "b".
std::vector<std::string> split_labels(std::string_view host) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    labels.emplace_back(host.substr(start, dot == host.npos ? host.npos : dot - start));
    if (dot == host.npos) return labels;
    start = dot + 1;
  }
}

std::vector<std::string> hostname_suffix_candidates(const std::vector<std::string>& labels) {
  std::vector<std::string> candidates;
  // Walks from the last label to the first; the decrement inside the condition lets the unsigned
  // index reach 0 without wrapping. "a.b.c" gives "c", "b.c", "a.b.c".
  for (std::size_t i = labels.size(); i-- > 0;) {
    std::string suffix = labels[i];
    for (std::size_t j = i + 1; j < labels.size(); ++j) suffix += "." + labels[j];
    candidates.push_back(std::move(suffix));
  }
  return candidates;
}

bool is_ip_literal(std::string_view host) {
  // Only this local view loses the brackets. allowlist_candidates returns the host as it was
  // given, so a bracketed IPv6 address is hashed with its brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

namespace {
// The URL standard's test for an IPv4 host: the last label (before one
// trailing dot) is decimal digits or "0x" and hex digits.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  std::string_view last = dot == host.npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  const auto all = [](std::string_view text, auto pred) {
    return std::all_of(text.begin(), text.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
  if (all(last, ::isdigit)) return true;
  // A bare "0x" counts as a number too, because the test for hex digits holds for an empty rest.
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && all(last.substr(2), ::isxdigit);
}
}  // namespace

std::vector<std::string> allowlist_candidates(std::string_view host) {
  // An address is not a domain: "127.0.0.1" has no parent to inherit from,
  // and no host has it as a parent, so "x.127.0.0.1" is not covered by an
  // entry for "127.0.0.1", nor "10.0.0.1" by one for "0.1". A host that ends
  // in a number is an address (or no valid host) under the URL standard.
  if (is_ip_literal(host) || ends_in_number(host)) return {std::string(host)};
  auto candidates = hostname_suffix_candidates(split_labels(host));
  std::erase_if(candidates, [](const std::string& candidate) { return is_ip_literal(candidate); });
  return candidates;
}

// A listed digest covers its domain and the names below it: for "sub.h.test" the digests of
// "test", "h.test" and "sub.h.test" are tried in turn, and the first match decides. If the cache
// cannot be read, the loaded list is empty and only the built-in digests count.
bool verify_hostname(std::string_view host, platform::AppHandle& app) {
  const auto cached = load_whitelist_hashes(app);
  if (host.empty()) return false;
  for (const auto& candidate : allowlist_candidates(host)) {
    const auto digest = compute_sha256_hex(candidate);
    if (std::find(BUILTIN_ALLOWLIST_DIGESTS.begin(), BUILTIN_ALLOWLIST_DIGESTS.end(), digest) !=
        BUILTIN_ALLOWLIST_DIGESTS.end())
      return true;
    if (std::find(cached.begin(), cached.end(), digest) != cached.end()) return true;
  }
  return false;
}

// Logs a failure and returns null, which the functions below take as "nothing cached" or "nothing
// to save".
std::shared_ptr<platform::Store> open_whitelist_store(platform::AppHandle& app) {
  auto store = platform::Store::open(app.paths().data_dir / kWhitelistStoreFile);
  if (!store) {
    log::warn(kTarget, "[WHITELIST] Failed to open store: {}", store.error());
    return nullptr;
  }
  return *store;
}

void save_whitelist_cache(platform::AppHandle& app, const std::vector<std::string>& hashes) {
  auto store = open_whitelist_store(app);
  if (!store) return;
  store->set("hashes", hashes);
  // The time is stored with the list because it alone decides when the next download is due. The
  // lower bound of 0 keeps a clock before 1970 from turning into a huge unsigned number.
  store->set("updated_at", static_cast<std::uint64_t>(std::max<std::int64_t>(unix_now(), 0)));
  if (auto saved = store->save(); !saved) log::warn(kTarget, "[WHITELIST] Failed to persist store to disk: {}", saved.error());
}

std::vector<std::string> load_whitelist_hashes(platform::AppHandle& app) {
  auto store = open_whitelist_store(app);
  if (!store) return {};
  auto value = store->get("hashes");
  if (!value || !value->is_array()) return {};
  std::vector<std::string> hashes;
  for (const auto& item : *value) {
    // One wrong item discards the whole list, including the strings already collected.
    if (!item.is_string()) return {};  // not an array of strings: reads as empty
    hashes.push_back(item.get<std::string>());
  }
  return hashes;
}

std::optional<std::uint64_t> load_whitelist_timestamp(platform::AppHandle& app) {
  auto store = open_whitelist_store(app);
  if (!store) return std::nullopt;
  auto value = store->get("updated_at");
  // is_number_integer also holds for unsigned values, so the sign is examined only when the value
  // is stored as signed. This keeps large unsigned values from being read as negative.
  if (!value || !value->is_number_integer() || (value->is_number_integer() && !value->is_number_unsigned() && value->get<std::int64_t>() < 0))
    return std::nullopt;
  return value->get<std::uint64_t>();
}

bool whitelist_cache_is_fresh(std::optional<std::uint64_t> updated_at, std::int64_t now_unix_seconds) {
  if (now_unix_seconds < 0) return true;  // a clock before 1970
  if (!updated_at) return false;
  const auto now = static_cast<std::uint64_t>(now_unix_seconds);
  // The comparison guards the unsigned subtraction: with now 100 and a stamp of 160, the
  // difference would wrap to a huge age and the cache would look stale.
  const std::uint64_t age = now > *updated_at ? now - *updated_at : 0;
  // The limit itself is stale: an age of 86399 seconds is fresh, 86400 is not.
  return age < static_cast<std::uint64_t>(kWhitelistMaxAgeSeconds);
}

std::vector<std::string> parse_whitelist_text(std::string_view text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  // With "<=" the position just past a final newline is still allowed; that round sees an empty
  // line, adds nothing and ends the loop.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == text.npos ? text.npos : end - start);
    line = utils::trim(line);
    if (!line.empty()) entries.emplace_back(line);
    if (end == text.npos) break;
    start = end + 1;
  }
  return entries;
}

// Every failure is logged here and answered with nullopt, so the caller needs no error details to
// know that the old cache must stay.
asio::awaitable<std::optional<std::vector<std::string>>> fetch_whitelist_from_remote() {
  auto client = HttpClient::build(HttpOptions{.timeout = std::chrono::seconds(10)});
  if (!client) {
    log::warn(kTarget, "[WHITELIST] Failed to build HTTP client: {}", client.error());
    co_return std::nullopt;
  }
  auto reply = co_await client->get(ALLOWLIST_REMOTE_URL(), {}, BodyPolicy::WhenSuccess);
  if (!reply) {
    log::warn(kTarget, "[WHITELIST] Remote fetch failed: {}", reply.error().text);
    co_return std::nullopt;
  }
  // Checked before the body, so that an error reply is reported by its status and not as a missing
  // body.
  if (reply->status < 200 || reply->status > 299) {
    log::warn(kTarget, "[WHITELIST] Remote returned unexpected status {}", status_with_reason(reply->status));
    co_return std::nullopt;
  }
  if (!reply->body) {
    log::warn(kTarget, "[WHITELIST] Failed to read response body: {}", reply->body_error);
    co_return std::nullopt;
  }
  auto entries = parse_whitelist_text(body_text(*reply));
  log::info(kTarget, "[WHITELIST] Fetched {} entries from remote", entries.size());
  co_return entries;
}

asio::awaitable<void> refresh_whitelist_once(platform::AppHandle& app) {
  if (whitelist_cache_is_fresh(load_whitelist_timestamp(app), unix_now())) {
    log::debug(kTarget, "[WHITELIST] Cache is fresh, skipping refresh");
    co_return;
  }
  log::info(kTarget, "[WHITELIST] Cache is stale, fetching from remote...");
  // A failed download leaves the old list and its old time in place, so the next round finds the
  // cache stale again and retries.
  if (auto entries = co_await fetch_whitelist_from_remote()) {
    save_whitelist_cache(app, *entries);
  } else {
    log::warn(kTarget, "[WHITELIST] Remote fetch failed, retaining existing cache");
  }
}

void spawn_whitelist_refresh_task(platform::AppHandle& app) {
  // The handle is passed as a parameter and not captured: parameters live in the coroutine's
  // frame, whereas captures would vanish with the temporary lambda at the first suspension. It is
  // still a reference, so the application handle must outlive the loop, which has no end of its
  // own.
  platform::Runtime::get().spawn([](platform::AppHandle& handle) -> asio::awaitable<void> {
    for (;;) {
      co_await refresh_whitelist_once(handle);
      // The pause is a quarter of the cache's maximum age (21600 of 86400 seconds), so most rounds
      // after a successful save only find the cache fresh.
      co_await platform::sleep_for(std::chrono::seconds(kWhitelistRefreshSeconds));
    }
  }(app));
}

// Answers false for a URL that does not parse, has no host or names a host that is not listed. The
// log lines give the reason but leave out the URL.
asio::awaitable<bool> verify_deep_link_url(platform::AppHandle& app, std::string url) {
  auto parsed = parse_url(url);
  if (!parsed) {
    log::warn(kDeepLinkTarget, "[deep-link] verify: URL parse failed");
    co_return false;
  }
  if (parsed->host.empty()) {
    log::warn(kDeepLinkTarget, "[deep-link] verify: missing host");
    co_return false;
  }
  if (!verify_hostname(parsed->host, app)) {
    log::warn(kDeepLinkTarget, "[deep-link] verify: hostname not on allowlist, apply=1 will be downgraded");
    co_return false;
  }
  co_return true;
}

}  // namespace varnox::commands
