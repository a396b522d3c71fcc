/*
 * Runs the core with the single argument "version" and returns what it prints on stdout. The text
 * is gathered until the event stream ends and checked as a whole, so invalid UTF-8 becomes an
 * error and not a partly decoded answer.
 */
#include "utils/utf8_lossy.hpp"
#include "commands/shell/shell_commands.hpp"
#include "config/app_config.hpp"
#include "platform/child_process.hpp"
#include "platform/runtime.hpp"

namespace varnox::commands {
namespace {

// The decoder's text for the first invalid sequence.
std::string utf8_error(std::string_view bytes) {
  std::size_t valid = 0;
  while (valid < bytes.size() && utils::valid_utf8(bytes.substr(0, valid + 1))) ++valid;
  // Step back to the last complete character boundary.
  while (valid > 0 && !utils::valid_utf8(bytes.substr(0, valid))) --valid;
  return fmt::format("invalid utf-8 sequence from index {}", valid);
}

}  // namespace

asio::awaitable<Result<std::string>> version(platform::AppHandle&) {
  platform::CommandSpec spec{platform::sidecar_path(config::kSidecarName).string(), {"version"}, std::nullopt, {},
                             false};
  auto child = platform::spawn_child(spec, co_await asio::this_coro::executor);
  if (!child) co_return tl::unexpected(child.error());
  std::string output;
  while (auto event = co_await child->events.next()) {
    // Other events are read but dropped. Each stdout event gets a newline, so "a" and "b" give
    // "a\nb\n", and a run without stdout gives an empty string.
    if (event->kind == platform::CommandEvent::Kind::Stdout) {
      output += event->text;
      output += '\n';
    }
  }
  if (!utils::valid_utf8(output)) co_return tl::unexpected(utf8_error(output));
  co_return output;
}

}  // namespace varnox::commands
