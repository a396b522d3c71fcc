#pragma once
#include <cstdint>

namespace varnox::core {
// The next action id of the process-wide counter (the first is 0).
std::uint64_t next_action_token() noexcept;
}  // namespace varnox::core
