/*
 * Keeps two JSON objects, defaults registered by code and overrides loaded from a file, and
 * answers lookups by key from the overrides first. The single instance reads the override file
 * while it is constructed, on the first call of get(); defaults registered later still lose to an
 * override. One mutex guards both objects. It is not recursive, so extra_ca_file and
 * load_overrides take no lock themselves and leave that to the method they call.
 */
#include "platform/endpoints.hpp"

#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/json_depth.hpp"

namespace varnox::platform {
namespace {
constexpr std::string_view kTarget = "varnox::platform::endpoints";

// A single string counts as a list of one; items that are not strings are dropped, and any other
// type gives an empty list.
std::vector<std::string> as_list(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const auto& item : value)
      if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}
}  // namespace

Endpoints& Endpoints::get() {
  // Leaked on purpose: runtime workers (a late request, a start) read it
  // while std::exit runs, after a plain static would have been destroyed.
  static auto* const endpoints = new Endpoints();
  return *endpoints;
}

Endpoints::Endpoints() { load_overrides(); }

void Endpoints::register_default(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  defaults_[std::move(key)] = std::move(value);
}

void Endpoints::register_default_list(std::string key, std::vector<std::string> values) {
  std::lock_guard lock(mutex_);
  defaults_[std::move(key)] = std::move(values);
}

std::string Endpoints::endpoint(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const std::string k(key);
  for (const auto* source : {&overrides_, &defaults_}) {
    auto it = source->find(k);
    // An override that is not a string is passed over here, and the default is used.
    if (it != source->end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::vector<std::string> Endpoints::endpoint_list(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const std::string k(key);
  // Unlike in endpoint(), the mere presence of an override decides: one of the wrong type gives an
  // empty list, not the default.
  if (auto it = overrides_.find(k); it != overrides_.end()) return as_list(*it);
  if (auto it = defaults_.find(k); it != defaults_.end()) return as_list(*it);
  return {};
}

bool Endpoints::overridden(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return overrides_.contains(std::string(key));
}

std::optional<std::string> Endpoints::extra_ca_file() const {
  auto value = endpoint("extra_ca_file");
  if (value.empty()) return std::nullopt;
  return value;
}

nlohmann::json Endpoints::effective() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = defaults_;
  for (auto it = overrides_.begin(); it != overrides_.end(); ++it) out[it.key()] = it.value();
  return out;
}

void Endpoints::load_overrides() {
  const char* file = std::getenv(kEnvVar);
  if (!file || !*file) return;
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json parsed = parse_json_bounded(text);
  if (!parsed.is_object()) {
    // The log may not be configured yet; this is a developer/test setting.
    std::fprintf(stderr, "[%.*s] ignoring %s: not a readable JSON object\n", static_cast<int>(kTarget.size()),
                 kTarget.data(), file);
    return;
  }
  load_overrides_from(parsed);
}

void Endpoints::load_overrides_from(const nlohmann::json& object) {
  std::lock_guard lock(mutex_);
  // Replaces the whole set instead of merging into it; anything but an object clears it.
  overrides_ = object.is_object() ? object : nlohmann::json::object();
}

}  // namespace varnox::platform

