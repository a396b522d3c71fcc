#pragma once
// The application shell's managed state: four independently locked slots.
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace varnox::core {

struct DeepLinkPayload {
  std::string data;
  bool apply = false;
  nlohmann::ordered_json to_json() const { return {{"data", data}, {"apply", apply}}; }
  bool operator==(const DeepLinkPayload&) const = default;
};

class AppData {
 public:
  static constexpr std::size_t kMaxLogLines = 10;

  std::optional<std::string> get_cached_dns() const;
  void set_cached_dns(std::optional<std::string> value);
  void set_clash_secret(std::optional<std::string> value);
  std::optional<std::string> clash_secret() const;

  // Appends a line to the chosen buffer, keeping the newest 10.
  void write(std::string line, bool is_error);
  // The chosen buffer joined by "\n", then emptied.
  std::string read_cleared(bool is_error);

  void store_pending_deep_link(DeepLinkPayload payload);
  // Takes the pending payload, leaving the slot empty.
  std::optional<DeepLinkPayload> take_pending_deep_link();

 private:
  mutable std::mutex dns_mutex_;
  std::optional<std::string> cached_dns_;
  mutable std::mutex logs_mutex_;
  std::deque<std::string> stderr_lines_;
  std::deque<std::string> error_lines_;
  mutable std::mutex secret_mutex_;
  std::optional<std::string> clash_secret_;
  mutable std::mutex deep_link_mutex_;
  std::optional<DeepLinkPayload> pending_deep_link_;
};

}  // namespace varnox::core
