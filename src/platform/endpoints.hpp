#pragma once
// Every outside address the program talks to has a built-in default and a
// run-time override. Overrides come from one JSON object in the file named by
// VARNOX_ENDPOINTS_FILE, read once at start; tests, benchmarks and demos use
// it to point everything at loopback. Values are strings, or arrays of
// strings for lists (the resolver list).
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnox::platform {

class Endpoints {
 public:
  static constexpr const char* kEnvVar = "VARNOX_ENDPOINTS_FILE";

  static Endpoints& get();

  // Built-in defaults; registering a key twice keeps the last value.
  void register_default(std::string key, std::string value);
  void register_default_list(std::string key, std::vector<std::string> values);

  // The override when one is set, else the default; empty when neither.
  std::string endpoint(std::string_view key) const;
  std::vector<std::string> endpoint_list(std::string_view key) const;
  bool overridden(std::string_view key) const;

  // An extra CA bundle trusted in addition to the system's (key "extra_ca_file").
  std::optional<std::string> extra_ca_file() const;

  // Every effective value, for handing to the interface at page start.
  nlohmann::json effective() const;

  // Re-reads the override file (start-up; tests).
  void load_overrides();
  void load_overrides_from(const nlohmann::json& object);

 private:
  Endpoints();
  mutable std::mutex mutex_;
  nlohmann::json defaults_ = nlohmann::json::object();
  nlohmann::json overrides_ = nlohmann::json::object();
};

}  // namespace varnox::platform
