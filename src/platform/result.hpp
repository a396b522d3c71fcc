#pragma once
// Errors are values: a Result carries either the value or the human-readable
// text that reaches the interface unchanged.
#include <string>
#include <tl/expected.hpp>
#include <fmt/format.h>

namespace varnox {

template <class T>
using Result = tl::expected<T, std::string>;

using VoidResult = tl::expected<void, std::string>;

inline tl::unexpected<std::string> Err(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

template <class... Args>
tl::unexpected<std::string> Errf(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<std::string>(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace varnox
