#pragma once
// Standard base64 (with padding), the form binary data takes between pages
// and plugins.
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace varnox::platform {

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace varnox::platform
