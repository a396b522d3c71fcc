/*
 * Works out which interface carries the default route and which DNS servers it uses, by running
 * command-line tools and parsing what they print. The preparation goes in order: the configuration
 * must name a TUN gateway, then the interface is found, then its servers are asked for. The first
 * step that fails ends the chain with an error, so a returned pair has both parts filled. The
 * parsers work on plain text and need no tool to run.
 */
#include "engine/linux/dns_capture.hpp"

#include "utils/trim.hpp"
#include "utils/utf8_lossy.hpp"
#include "engine/linux/tun_gateway.hpp"
#include "platform/child_process.hpp"
#include "platform/log.hpp"

namespace varnox::engine {
namespace {

constexpr std::string_view kTarget = "quorlet_sing_box_lib::engine::linux";

// Calls `fn` for each line, without its "\n" and a "\r" before it.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  // The callback returns false to stop early. "a\r\nb\n" gives "a" and "b"; the final line break
  // adds no empty line.
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The field rule shared by both tools: the text after the first ":" up to
// the next ":" (or the end of the line), trimmed. Nothing without a ":".
std::optional<std::string_view> field_value(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(colon + 1);
  // Without a second ":" the inner find gives npos and the whole rest is kept: "KEY: a" gives "a",
  // and "KEY:a:b" also gives "a".
  return utils::trim(rest.substr(0, rest.find(':')));
}

}  // namespace

std::string parse_nmcli_dns(std::string_view output) {
  std::string joined;
  for_each_line(output, [&](std::string_view line) {
    auto value = field_value(line);
    if (value && !value->empty()) {
      // Values a and b become "a b", the form in which DnsPair keeps its servers.
      if (!joined.empty()) joined += ' ';
      joined.append(*value);
    }
    return true;
  });
  return joined;
}

std::optional<std::string> parse_resolvectl_dns(std::string_view output) {
  std::optional<std::string> found;
  for_each_line(output, [&](std::string_view line) {
    // resolvectl indents its lines, so the prefix test needs the trimmed text.
    std::string_view trimmed = utils::trim(line);
    if (!trimmed.starts_with("DNS Servers:") && !trimmed.starts_with("Current DNS Server:")) return true;
    auto value = field_value(trimmed);
    // A label with nothing after it does not end the search; a later matching line may still have
    // a value.
    if (!value || value->empty()) return true;
    // Copied, since the view refers to output that the caller may hold only as a temporary.
    found = std::string(*value);
    return false;
  });
  return found;
}

Result<std::string> detect_active_iface() {
  // The script is a pipeline, so it needs a shell to run it.
  auto run = platform::run_to_completion(platform::CommandSpec{"sh", {"-c", std::string(kActiveIfaceScript)}});
  if (!run) return Errf("ip route get failed: {}", run.error());
  std::string decoded = utils::utf8_lossy(run->stdout_text);
  std::string_view iface = utils::trim(decoded);
  // A pipeline's exit status is that of its last command, head, so empty output is what shows that
  // no route was found.
  if (iface.empty()) return Err("no default interface");
  return std::string(iface);
}

Result<std::string> capture_original_dns(std::string_view iface) {
  auto nmcli = platform::run_to_completion(
      platform::CommandSpec{"nmcli", {"-t", "-f", "IP4.DNS", "dev", "show", std::string(iface)}});
  if (!nmcli) return Errf("nmcli failed: {}", nmcli.error());
  std::string servers = parse_nmcli_dns(utils::utf8_lossy(nmcli->stdout_text));
  // The parsed text alone decides whether resolvectl is asked as well.
  if (!servers.empty()) return servers;

  auto resolvectl = platform::run_to_completion(platform::CommandSpec{"resolvectl", {"status", std::string(iface)}});
  if (!resolvectl) return Errf("resolvectl status failed: {}", resolvectl.error());
  if (auto value = parse_resolvectl_dns(utils::utf8_lossy(resolvectl->stdout_text))) return *value;
  return Errf("could not determine original DNS for {}", iface);
}

Result<DnsPair> prepare_dns_override(const std::filesystem::path& config_path) {
  // Checked before a tool is run: without a gateway, start_tun_args would leave the pair out of
  // the helper's arguments anyway.
  if (!extract_tun_gateway_from_config(config_path)) {
    return Errf("could not extract TUN gateway from {}", config_path.string());
  }
  auto iface = detect_active_iface();
  if (!iface) return tl::unexpected(iface.error());
  auto servers = capture_original_dns(*iface);
  if (!servers) return tl::unexpected(servers.error());
  log::info(kTarget, "[dns] captured original DNS for [{}]: {}", *iface, *servers);
  return DnsPair{std::move(*iface), std::move(*servers)};
}

}  // namespace varnox::engine
