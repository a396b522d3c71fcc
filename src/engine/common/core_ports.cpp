// The ports the core binds, as the engine needs them before and after a start.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/common/core_ports.hpp"

namespace varnox::engine {
namespace {

constexpr std::uint16_t kDefaultMixedPort = 6789;

bool is_string(const nlohmann::json& entry, const char* key, std::string_view expected) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// The whole file as text; nullopt when it cannot be opened or read (a
// directory in its place included). No exceptions: the caller never fails.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::nullopt;
  std::string text;
  char buffer[8192];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  if (std::ferror(file.get())) return std::nullopt;
  return text;
}

}  // namespace

std::vector<std::uint16_t> ports_to_free(std::uint16_t port) {
  if (port == kControlPort) return {kControlPort};
  return {port, kControlPort};
}

std::uint16_t mixed_proxy_port(const platform::AppHandle& app) {
  const auto& dir = app.paths().config_dir;
  if (dir.empty()) return kDefaultMixedPort;
  const auto text = read_text(dir / "config.json");
  if (!text) return kDefaultMixedPort;

  const auto config = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded() || !config.is_object()) return kDefaultMixedPort;
  auto inbounds = config.find("inbounds");
  if (inbounds == config.end() || !inbounds->is_array()) return kDefaultMixedPort;

  for (const auto& entry : *inbounds) {
    if (!entry.is_object() || !is_string(entry, "type", "mixed") || !is_string(entry, "tag", "mixed")) continue;
    auto port = entry.find("listen_port");
    // Integers only: 7890.0, "7890" and out-of-range values do not count.
    if (port == entry.end()) continue;
    if (port->is_number_unsigned()) {
      const auto value = port->get<std::uint64_t>();
      if (value >= 1 && value <= 65535) return static_cast<std::uint16_t>(value);
    } else if (port->is_number_integer()) {
      const auto value = port->get<std::int64_t>();
      if (value >= 1 && value <= 65535) return static_cast<std::uint16_t>(value);
    }
  }
  return kDefaultMixedPort;
}

}  // namespace varnox::engine
