#pragma once
// Commands `engine_ensure_installed` and `engine_probe`: whether a file sits
// at the helper's path. Neither checks permissions nor runs the helper.
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "engine/common/helper.hpp"
#include "platform/result.hpp"

namespace varnox::engine {

// Null (success) when the helper exists (links followed); otherwise
// "{} not found — is the Varnox package installed?". The path parameter
// exists for tests; the product always uses kHelperPath.
asio::awaitable<VoidResult> engine_ensure_installed(std::string helper_path = std::string(kHelperPath));

// "available" when the helper exists, otherwise the error "{} missing".
asio::awaitable<Result<std::string>> engine_probe(std::string helper_path = std::string(kHelperPath));

}  // namespace varnox::engine
