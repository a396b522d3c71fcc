#pragma once
// "plugin:http|<command>": requests that pages have the backend perform
// (no CORS, explicit proxies), with streamed bodies. A request must match one
// of the scope's URL patterns ("*" matches any text) and use http or https.
#include <cstdint>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/plugin.hpp"
#include "platform/plugins/http_transfer.hpp"

namespace varnox::platform {

class UrlScope {
 public:
  explicit UrlScope(std::span<const std::string_view> allow);
  // True when `url` is an http or https address matching an allow pattern.
  bool allows(std::string_view url) const;

 private:
  std::vector<std::string> allow_;
};

// The request a page describes in `clientConfig`.
Result<HttpRequest> parse_client_config(const nlohmann::json& config);

class HttpPlugin : public Plugin {
 public:
  explicit HttpPlugin(UrlScope scope) : scope_(std::move(scope)) {}

  std::string_view name() const override { return "http"; }
  bool invoke(AppHandle& app, PluginCall& call) override;
  void on_exit(AppHandle& app) override;  // abandons every transfer

 private:
  struct Entry {
    HttpRequest request;
    std::shared_ptr<HttpTransfer> transfer;  // once sent
    bool cancelled = false;
  };
  // A page's own name for a request sent with `fetch` at once (window label,
  // key), so that it can cancel it before it knows the rid; until the head.
  using CancelKey = std::pair<std::string, std::uint64_t>;

  void fetch(AppHandle& app, PluginCall& call);
  void fetch_batch(AppHandle& app, PluginCall& call);
  Result<std::uint32_t> register_request(const nlohmann::json& config, const std::string& label,
                                         std::optional<std::uint64_t> key);
  void send(PluginCall& call, std::uint32_t rid);
  void start(std::uint32_t rid, std::function<void(Result<nlohmann::json>)> respond);
  void start_keyed(std::uint32_t rid, CancelKey key, std::function<void(Result<nlohmann::json>)> respond);
  void read_body(PluginCall& call, std::uint32_t rid);
  void cancel(PluginCall& call, std::uint32_t rid);
  void release(std::uint32_t rid);

  UrlScope scope_;
  std::mutex mutex_;  // guards next_rid_ and entries_
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Entry>> entries_;
  std::map<CancelKey, std::uint32_t> keys_;
};

}  // namespace varnox::platform
