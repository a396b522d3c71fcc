/*
 * Carries out HTTP requests for pages, with response bodies sent back as base64. A fetch is
 * parsed, checked against the URL scope and stored under a numeric id; without a cancel key the
 * page starts it with fetch_send, with one it starts at once and the call is answered by the head.
 * A body that did not fit in with the head is read piece by piece until one is marked done, which
 * drops the entry. A batch starts many keyed requests and sends their heads to a channel in
 * groups. entries_ and keys_ are shared under mutex_, and transfers are begun, read and cancelled
 * outside it because their callbacks lock it again.
 */
#include "platform/plugins/http_plugin.hpp"

#include <algorithm>
#include <cctype>

#include "platform/app_handle.hpp"
#include "platform/json_depth.hpp"
#include "platform/plugins/base64.hpp"
#include "platform/runtime.hpp"
#include "platform/plugins/plugin_args.hpp"

namespace varnox::platform {
using nlohmann::json;
namespace {

constexpr std::string_view kPlugin = "http";

// "*" matches any text, "/" included.
bool url_match(std::string_view pattern, std::string_view text) {
  // The pattern must cover the whole text, not just a part of it.
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    // The bound includes text.size() so that a star can take everything or nothing: "a*" matches
    // "a" as well as "abc".
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (url_match(pattern.substr(1), text.substr(i))) return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && url_match(pattern.substr(1), text.substr(1));
}

std::string lower_scheme(std::string_view url) {
  std::string out(url);
  const auto colon = out.find(':');
  for (std::size_t i = 0; i < colon && i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// Accepts a bare URL text or an object; in the object only `url` is required, and a noProxy or
// basicAuth of another type is ignored.
Result<HttpProxy> parse_proxy_target(const json& target) {
  HttpProxy proxy;
  if (target.is_string()) {
    proxy.url = target.get<std::string>();
    return proxy;
  }
  if (!target.is_object() || !target.contains("url") || !target["url"].is_string())
    return Err("a proxy is a URL text or an object with `url`");
  proxy.url = target["url"].get<std::string>();
  if (target.contains("noProxy") && target["noProxy"].is_string()) proxy.no_proxy = target["noProxy"].get<std::string>();
  if (target.contains("basicAuth") && target["basicAuth"].is_object()) {
    const json& auth = target["basicAuth"];
    proxy.basic_auth.emplace(auth.value("username", ""), auth.value("password", ""));
  }
  return proxy;
}

// Builds the answer to a started request. Headers go out as [name, value] pairs because an object
// could not hold the same name twice. The rid lets the page read the rest of the body.
json head_json(const HttpResponseHead& head, std::uint32_t rid) {
  json headers = json::array();
  for (const auto& [name, value] : head.headers) {
    // Header bytes need not be UTF-8; replace what is not.
    headers.push_back(json::parse(json::array({name, value}).dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  json reply{{"status", head.status}, {"statusText", head.status_text}, {"url", head.url},
             {"headers", std::move(headers)}, {"rid", rid}};
  // A small reply usually arrives with its head: it goes along, which saves
  // the page a read of the body per request.
  if (!head.body.data.empty() || head.body.done)
    reply["body"] = json{{"data", base64_encode(head.body.data)}, {"done", head.body.done}};
  return reply;
}

}  // namespace

UrlScope::UrlScope(std::span<const std::string_view> allow) : allow_(allow.begin(), allow.end()) {}

// Schemes other than http and https are refused before any pattern is tried, so even a pattern of
// "*" does not admit them.
bool UrlScope::allows(std::string_view url) const {
  const std::string normalised = lower_scheme(url);
  if (!normalised.starts_with("http://") && !normalised.starts_with("https://")) return false;
  return std::any_of(allow_.begin(), allow_.end(), [&](const std::string& p) { return url_match(p, normalised); });
}

// Turns the page's JSON into a request without touching the network. A wrong url, method, header,
// body or proxy entry is refused with the key named, while a connectTimeout or maxRedirections
// that is not a number is ignored and leaves the default.
Result<HttpRequest> parse_client_config(const json& config) {
  if (!config.is_object()) return Err("invalid args `clientConfig` for command `plugin:http|fetch`: expected an object");
  const auto bad = [](std::string_view key, std::string_view why) {
    return Errf("invalid args `clientConfig.{}` for command `plugin:http|fetch`: {}", key, why);
  };
  HttpRequest request;
  if (!config.contains("url") || !config["url"].is_string()) return bad("url", "expected a text");
  request.url = config["url"].get<std::string>();
  if (config.contains("method") && !config["method"].is_null()) {
    if (!config["method"].is_string()) return bad("method", "expected a text");
    request.method = config["method"].get<std::string>();
    std::transform(request.method.begin(), request.method.end(), request.method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Tested after upper-casing: "get" becomes "GET" and passes, while an empty text or "GET /x"
    // is refused for holding no characters or a space and slash.
    const bool token = !request.method.empty() && std::all_of(request.method.begin(), request.method.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
    if (!token) return bad("method", "not a method name");
  }
  if (config.contains("headers") && !config["headers"].is_null()) {
    if (!config["headers"].is_array()) return bad("headers", "expected [name, value] pairs");
    for (const json& pair : config["headers"]) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return bad("headers", "expected [name, value] pairs");
      const std::string name = pair[0].get<std::string>(), value = pair[1].get<std::string>();
      // A line break would smuggle a header of its own into the request.
      if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
        return bad("headers", "a header name or value holds a line break");
      request.headers.emplace_back(name, value);
    }
  }
  if (config.contains("body") && !config["body"].is_null()) {
    const json& body = config["body"];
    // `text` is taken as it stands and wins if both forms are given; `base64` is for bytes that
    // JSON text cannot carry.
    if (body.is_object() && body.contains("text") && body["text"].is_string()) {
      request.body = body["text"].get<std::string>();
    } else if (body.is_object() && body.contains("base64") && body["base64"].is_string()) {
      auto bytes = base64_decode(body["base64"].get<std::string>());
      if (!bytes) return bad("body", bytes.error());
      request.body = std::move(*bytes);
    } else {
      return bad("body", "expected {text} or {base64}");
    }
  }
  // Counted in milliseconds.
  if (config.contains("connectTimeout") && config["connectTimeout"].is_number())
    request.connect_timeout = std::chrono::milliseconds(config["connectTimeout"].get<std::int64_t>());
  // A negative count becomes 0.
  if (config.contains("maxRedirections") && config["maxRedirections"].is_number())
    request.max_redirections = std::max<long>(0, config["maxRedirections"].get<long>());
  if (config.contains("proxy") && config["proxy"].is_object()) {
    const json& proxy = config["proxy"];
    const bool https = lower_scheme(request.url).starts_with("https:");
    // The entry for the URL's own scheme is tried first, then "all". For an https URL with only
    // "http" and "all" set, "all" is used. The first entry that is not null decides: if it is
    // malformed the request is refused and the next one is not tried.
    const char* keys[] = {https ? "https" : "http", "all"};
    for (const char* key : keys) {
      if (!proxy.contains(key) || proxy[key].is_null()) continue;
      auto parsed = parse_proxy_target(proxy[key]);
      if (!parsed) return bad("proxy", parsed.error());
      request.proxy = std::move(*parsed);
      break;
    }
  }
  return request;
}

// Stores a checked request and returns its id without sending it. Nothing is stored when parsing,
// the scope or the key check fails.
Result<std::uint32_t> HttpPlugin::register_request(const json& config, const std::string& label,
                                                   std::optional<std::uint64_t> key) {
  auto request = parse_client_config(config);
  if (!request) return tl::unexpected(request.error());
  if (!scope_.allows(request->url)) return Errf("url not allowed on the configured scope: {}", request->url);
  auto entry = std::make_shared<Entry>();
  entry->request = std::move(*request);
  std::lock_guard lock(mutex_);
  // Looked up and inserted under the same lock, so two calls cannot both claim a key. The window
  // label is part of the key, so two windows may use the same number.
  if (key && keys_.count({label, *key})) return Errf("cancel key {} is already in use", *key);
  const std::uint32_t rid = next_rid_++;
  entries_.emplace(rid, std::move(entry));
  if (key) keys_.emplace(CancelKey{label, *key}, rid);
  return rid;
}

// Starts a request whose key is in keys_. The key lasts until the head or a failure arrives; after
// that the request is known by its rid alone.
void HttpPlugin::start_keyed(std::uint32_t rid, CancelKey key, std::function<void(Result<json>)> respond) {
  start(rid, [this, key = std::move(key), respond = std::move(respond)](Result<json> head) {
    {
      std::lock_guard lock(mutex_);
      // Freed before the answer goes out, so a page may use the number again as soon as it has the
      // answer.
      keys_.erase(key);
    }
    respond(std::move(head));
  });
}

namespace {

// Accepts 5, refuses -1 and 5.0. A non-negative number may be held as a signed integer, hence the
// second test.
bool is_key(const json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// An absent key is a valid result without a value; a key that is present but not a whole number,
// null included, is an error.
Result<std::optional<std::uint64_t>> cancel_key_of(const json& args) {
  if (!args.contains("cancelKey")) return std::optional<std::uint64_t>();
  if (!is_key(args["cancelKey"]))
    return Err("invalid args `cancelKey` for command `plugin:http|fetch`: expected a whole number");
  return std::optional<std::uint64_t>(args["cancelKey"].get<std::uint64_t>());
}

// The heads of a batch, gathered as they come and sent to the page's channel
// a burst at a time: hundreds of answers cost the page a few deliveries, not
// one message each.
class BatchAnswers : public std::enable_shared_from_this<BatchAnswers> {
 public:
  BatchAnswers(AppHandle& app, std::string label, std::uint64_t channel)
      : app_(app), label_(std::move(label)), event_("varnox://channel/" + std::to_string(channel)) {}

  void add(std::uint64_t key, Result<json> head) {
    // One item is [key, {"ok": head}] or [key, {"err": error}], so the page can match answers that
    // arrive in any order.
    json item = json::array({key, head ? json{{"ok", std::move(*head)}} : json{{"err", head.error()}}});
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      // A flush is already on its way and will take this item along.
      if (scheduled_) return;
      scheduled_ = true;
    }
    // Answers that complete meanwhile join this delivery.
    post_to_main([self = shared_from_this()] { self->flush(); });
  }

 private:
  void flush() {
    json items = json::array();
    {
      std::lock_guard lock(mutex_);
      // Items are taken and the flag cleared under one lock: an answer added afterwards sees
      // scheduled_ false and posts a flush of its own, so none is left behind. The JSON is sent
      // after the lock is released.
      items.get_ref<json::array_t&>().swap(items_);
      scheduled_ = false;
    }
    (void)app_.emit_to(label_, event_, items);
  }

  AppHandle& app_;
  const std::string label_, event_;
  std::mutex mutex_;
  json::array_t items_;
  bool scheduled_ = false;
};

}  // namespace

// Handles one request, or passes on to fetch_batch when `requests` is present.
void HttpPlugin::fetch(AppHandle& app, PluginCall& call) {
  if (call.args.contains("requests")) return fetch_batch(app, call);
  auto config = required_arg<json>(kPlugin, call, "clientConfig");
  if (!config) return call.respond(tl::unexpected(config.error()));
  auto key = cancel_key_of(call.args);
  if (!key) return call.respond(tl::unexpected(key.error()));
  auto rid = register_request(*config, call.window_label, *key);
  if (!rid) return call.respond(tl::unexpected(rid.error()));
  // Without a key only the id is returned, and nothing is sent until the page calls fetch_send.
  if (!*key) return call.respond(json(*rid));
  // Sent at once, answered with the head: one call per request instead of two.
  start_keyed(*rid, CancelKey{call.window_label, **key}, call.respond);
}

// The call itself is answered with null once the list is accepted; the results follow on the
// channel.
void HttpPlugin::fetch_batch(AppHandle& app, PluginCall& call) {
  auto channel = required_arg<std::uint64_t>(kPlugin, call, "channel");
  if (!channel) return call.respond(tl::unexpected(channel.error()));
  // Pages send the list as JSON text: WebKit copies a message value object
  // by object on the page's main thread, and a text in one piece.
  json requests = call.args["requests"];
  if (requests.is_string()) requests = parse_json_bounded(requests.get<std::string>());
  if (!requests.is_array())
    return call.respond(Err("invalid args `requests` for command `plugin:http|fetch`: expected an array or its JSON text"));
  // The whole list is checked before any request starts, so one item without a cancelKey or
  // clientConfig refuses the batch with nothing sent.
  std::vector<std::uint64_t> keys;
  for (const json& one : requests) {
    auto key = one.is_object() ? cancel_key_of(one) : Result<std::optional<std::uint64_t>>(std::nullopt);
    if (!key || !*key || !one.contains("clientConfig"))
      return call.respond(Err("invalid args `requests` for command `plugin:http|fetch`: expected [{clientConfig, cancelKey}]"));
    keys.push_back(**key);
  }
  call.respond(json(nullptr));
  // Every request answers on the channel, a failure to start included.
  auto answers = std::make_shared<BatchAnswers>(app, call.window_label, *channel);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A failure here, such as a URL outside the scope or a key still in use, concerns this item
    // alone and the loop goes on.
    auto rid = register_request(requests[i]["clientConfig"], call.window_label, keys[i]);
    if (!rid) {
      answers->add(keys[i], tl::unexpected(rid.error()));
      continue;
    }
    start_keyed(*rid, CancelKey{call.window_label, keys[i]},
                [answers, key = keys[i]](Result<json> head) { answers->add(key, std::move(head)); });
  }
}

void HttpPlugin::send(PluginCall& call, std::uint32_t rid) { start(rid, call.respond); }

void HttpPlugin::start(std::uint32_t rid, std::function<void(Result<json>)> respond) {
  std::shared_ptr<HttpTransfer> transfer;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return respond(Errf("invalid request id {}", rid));
    Entry& entry = *it->second;
    // A stored transfer marks the request as sent, so a second fetch_send gets an error and does
    // not start it again.
    if (entry.transfer) return respond(Errf("request {} was already sent", rid));
    // cancel left this mark on a request that had not been sent; the entry has served its purpose
    // and goes.
    if (entry.cancelled) {
      entries_.erase(it);
      return respond(Err("Request cancelled"));
    }
    // Recorded before it starts, so a read that follows the head finds it.
    entry.transfer = transfer = HttpTransfer::create(entry.request);
  }
  // Begun after the lock is dropped, because the callback calls release, which takes it.
  transfer->begin([this, respond = std::move(respond), rid](Result<HttpResponseHead> head) {
    if (!head) {
      // After a failure there is no body to read, so the id becomes invalid.
      release(rid);
      return respond(tl::unexpected(head.error()));
    }
    // The whole body went along with the head: nothing is left to read.
    if (head->body.done) release(rid);
    respond(head_json(*head, rid));
  });
}

// Answers one piece of the body per call. An id that is unknown, already released or not yet sent
// is an error.
void HttpPlugin::read_body(PluginCall& call, std::uint32_t rid) {
  std::shared_ptr<HttpTransfer> transfer;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || !it->second->transfer) return call.respond(Errf("invalid response body id {}", rid));
    // The copied pointer keeps the transfer alive if the entry is erased before the read finishes.
    transfer = it->second->transfer;
  }
  auto respond = call.respond;
  transfer->read([this, respond, rid](Result<HttpBodyPiece> piece) {
    // The last piece or an error ends the request; otherwise the entry stays for the next read.
    if (!piece || piece->done) release(rid);
    if (!piece) return respond(tl::unexpected(piece.error()));
    respond(json{{"data", base64_encode(piece->data)}, {"done", piece->done}});
  });
}

// Answers null whether or not the id is known, so cancelling a request that has already ended is
// no error.
void HttpPlugin::cancel(PluginCall& call, std::uint32_t rid) {
  std::shared_ptr<HttpTransfer> transfer;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it != entries_.end()) {
      it->second->cancelled = true;
      transfer = it->second->transfer;
      // A request never sent stays until fetch_send, which then answers the cancel.
      if (transfer || call.command == "fetch_cancel_body") entries_.erase(it);
    }
  }
  // Called without the lock, since the transfer's callbacks may need it in release.
  if (transfer) transfer->cancel();
  call.respond(json(nullptr));
}

// Erasing an id that is already gone does nothing, so a callback may call this after cancel or
// on_exit removed the entry.
void HttpPlugin::release(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  entries_.erase(rid);
}

// Returns false only for a command it does not know; bad arguments are answered with an error and
// count as handled.
bool HttpPlugin::invoke(AppHandle& app, PluginCall& call) {
  const std::string& command = call.command;
  if (command == "fetch") {
    fetch(app, call);
    return true;
  }
  if (command != "fetch_send" && command != "fetch_read_body" && command != "fetch_cancel" &&
      command != "fetch_cancel_body")
    return false;
  if (command == "fetch_cancel" && call.args.contains("cancelKey")) {
    // The id is copied out so that the lock is released before cancel takes it again. A key of the
    // wrong type is treated like one not in use.
    std::optional<std::uint32_t> keyed;
    if (is_key(call.args["cancelKey"])) {
      std::lock_guard lock(mutex_);
      auto it = keys_.find(CancelKey{call.window_label, call.args["cancelKey"].get<std::uint64_t>()});
      if (it != keys_.end()) keyed = it->second;
    }
    // A key no longer in use belongs to a request that has already answered.
    if (keyed) cancel(call, *keyed);
    else call.respond(json(nullptr));
    return true;
  }
  auto rid = required_arg<std::uint32_t>(kPlugin, call, "rid");
  if (!rid) {
    call.respond(tl::unexpected(rid.error()));
    return true;
  }
  if (command == "fetch_send") send(call, *rid);
  else if (command == "fetch_read_body") read_body(call, *rid);
  else cancel(call, *rid);
  return true;
}

// The entries are moved out under the lock and cancelled after it, so callbacks that call release
// can take the lock and find nothing to erase. Requests never sent are just dropped.
void HttpPlugin::on_exit(AppHandle&) {
  std::map<std::uint32_t, std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
    keys_.clear();
  }
  for (auto& [rid, entry] : entries) {
    if (entry->transfer) entry->transfer->cancel();
  }
}

}  // namespace varnox::platform
