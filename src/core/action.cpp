#include "core/action.hpp"

#include <atomic>

namespace varnox::core {
namespace {
// Process-wide: ties together the log lines of one start, stop or reload.
std::atomic<std::uint64_t> COUNTER{0};
}  // namespace

std::uint64_t next_action_token() noexcept { return COUNTER.fetch_add(1); }

}  // namespace varnox::core
