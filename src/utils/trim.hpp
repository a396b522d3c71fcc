#pragma once
// Trimming of text from tools, files and servers.
#include <string_view>

namespace varnox::utils {

// The ASCII whitespace of the C locale's isspace: space, \t, \n, \v, \f, \r.
constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `text` without leading and trailing ASCII whitespace; bytes of other
// scripts are never taken for space.
constexpr std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace varnox::utils
