/*
 * Builds the argument lists for the privileged helper's sub-commands, without running anything.
 * Each list begins with the helper's path and the sub-command; DNS servers come last, one argument
 * apiece, split from the single text in which they are kept.
 */
#include "engine/common/helper.hpp"

namespace varnox::engine {
namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A text of "a b" adds two arguments; an empty or blank one adds none.
void append_servers(std::vector<std::string>& args, std::string_view servers) {
  for (auto& piece : split_whitespace(servers)) args.push_back(std::move(piece));
}

}  // namespace

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // With "a b " the third pass reaches the end with start equal to i, so trailing white space
    // adds no empty piece.
    if (i > start) pieces.emplace_back(text.substr(start, i - start));
  }
  return pieces;
}

std::vector<std::string> start_tun_args(std::string_view core_path, std::string_view config_path,
                                        const std::optional<DnsPair>& pair, const std::optional<std::string>& gateway) {
  std::vector<std::string> args{std::string(kHelperPath), "start-tun", std::string(core_path), std::string(config_path)};
  // The tail is positional: leaving out just the gateway would put the first server in its place.
  if (pair && gateway && !gateway->empty()) {
    args.push_back(pair->iface);
    args.push_back(*gateway);
    append_servers(args, pair->original_dns);
  }
  return args;
}

std::vector<std::string> stop_tun_args(const std::optional<DnsPair>& pair) {
  std::vector<std::string> args{std::string(kHelperPath), "stop-tun"};
  if (pair) {
    args.push_back(pair->iface);
    append_servers(args, pair->original_dns);
  }
  return args;
}

std::vector<std::string> dns_restore_args(std::string_view iface, std::string_view servers) {
  std::vector<std::string> args{std::string(kHelperPath), "dns-restore", std::string(iface)};
  append_servers(args, servers);
  return args;
}

std::vector<std::string> reload_args() { return {std::string(kHelperPath), "reload"}; }

}  // namespace varnox::engine
