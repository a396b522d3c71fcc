/*
 * Answers both commands from one existence check on the path; they differ only in the success
 * value and the error text.
 */
#include "engine/linux/helper_commands.hpp"

#include <filesystem>
#include <system_error>

namespace varnox::engine {
namespace {

// Any existing file counts, executable or not.
bool helper_exists(const std::string& path) {
  std::error_code ec;
  // With an error_code the call reports failures without throwing, so a path that cannot be
  // examined counts as missing.
  return std::filesystem::exists(path, ec);
}

}  // namespace

asio::awaitable<VoidResult> engine_ensure_installed(std::string helper_path) {
  if (helper_exists(helper_path)) co_return VoidResult{};
  co_return Errf("{} not found — is the Varnox package installed?", helper_path);
}

asio::awaitable<Result<std::string>> engine_probe(std::string helper_path) {
  if (helper_exists(helper_path)) co_return std::string("available");
  co_return Errf("{} missing", helper_path);
}

}  // namespace varnox::engine
