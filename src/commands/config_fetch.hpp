#pragma once
// Subscription download through a public resolver of our choice, with the
// maker's accelerator as fallback for allowlisted hosts.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/http_client.hpp"
#include "platform/app_handle.hpp"
#include "platform/result.hpp"

namespace varnox::commands {

struct FetchConfigResponse {
  // A 200 body that parsed as JSON, as compact JSON text with the members of
  // every object sorted by key (config_fetch_json.hpp); nothing otherwise.
  std::optional<std::string> data;
  std::map<std::string, std::string> headers;
  std::uint16_t status = 0;
  // Why a 200 body was not read whole, so that the interface can say so
  // rather than call the reply unusable: "too_large", "timeout" or
  // "cut_short"; nothing when it was read (or for another failure).
  std::optional<std::string> body_error;

  // {"data":...,"headers":{...},"status":N}, keys in that order, then
  // "bodyError" only when there is one; `data` is carried as raw JSON text
  // (platform/raw_json.hpp), not as a tree.
  nlohmann::ordered_json to_json() const;
};

// Headers whose value is only bytes 0x20-0x7E or TAB, keyed by lower-case
// name; a repeated header keeps its last value.
std::map<std::string, std::string> collect_headers(const std::vector<HttpHeader>& headers);

// ACCELERATOR_BASE_URL "/" digest path ["?" query]; nothing when `url` does
// not parse.
std::optional<std::string> build_accelerated_url(std::string_view url, std::string_view host_digest);

// True when a TCP connection to the accelerator's host on port 443 is made
// within 5 s.
asio::awaitable<bool> check_accelerator_tcp();

// Command `fetch_config_with_optimal_dns`.
asio::awaitable<Result<FetchConfigResponse>> fetch_config_with_optimal_dns(platform::AppHandle& app, std::string url,
                                                                          std::string user_agent);

}  // namespace varnox::commands
