#pragma once
// How the core runs.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varnox::engine {

enum class ProxyMode { SystemProxy, ManualProxy, TunProxy };

// The variant name, as on the command channel and in log lines.
constexpr std::string_view to_string(ProxyMode mode) noexcept {
  switch (mode) {
    case ProxyMode::SystemProxy: return "SystemProxy";
    case ProxyMode::ManualProxy: return "ManualProxy";
    case ProxyMode::TunProxy: return "TunProxy";
  }
  return "ManualProxy";
}

// Exact, case-sensitive match of a variant name.
constexpr std::optional<ProxyMode> parse_proxy_mode(std::string_view name) noexcept {
  if (name == "SystemProxy") return ProxyMode::SystemProxy;
  if (name == "ManualProxy") return ProxyMode::ManualProxy;
  if (name == "TunProxy") return ProxyMode::TunProxy;
  return std::nullopt;
}

// The mode text of the engine state: "tun" for TunProxy, "mixed" otherwise.
constexpr std::string_view mode_text(ProxyMode mode) noexcept {
  return mode == ProxyMode::TunProxy ? "tun" : "mixed";
}

}  // namespace varnox::engine

template <>
struct fmt::formatter<varnox::engine::ProxyMode> : fmt::formatter<std::string_view> {
  auto format(varnox::engine::ProxyMode mode, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(varnox::engine::to_string(mode), ctx);
  }
};
