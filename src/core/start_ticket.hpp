#pragma once
// Which start is the newest. A start claims a ticket before it does anything
// that can end an older core (its port clean-up kills a core still bound to
// the ports), so the older core's monitor can tell that its exit belongs to a
// start that has been superseded and leave the newer start's record, desktop
// proxy and DNS override alone.
#include <cstdint>

namespace varnox::core {

// Takes the next ticket and makes it the newest.
std::uint64_t claim_start() noexcept;

// The newest ticket claimed (0 before any start).
std::uint64_t newest_start() noexcept;

// A start that gave up before launching anything hands the newest place
// back to the ticket before it, unless a later start has claimed meanwhile.
void abandon_start(std::uint64_t ticket) noexcept;

}  // namespace varnox::core
