#pragma once
// DNS_OVERRIDE: the interface and DNS servers captured at a TUN start, held
// until the TUN stop or the restore after the core's exit takes them.
#include <mutex>
#include <optional>

#include "engine/common/helper.hpp"

namespace varnox::engine {

struct DnsOverrideCell {
  std::mutex mutex;
  std::optional<DnsPair> pair;
};

// Process-wide; empty at program start. Locked only to replace or take.
extern DnsOverrideCell DNS_OVERRIDE;

// Replaces the content (an older pair is dropped).
void set_dns_override(std::optional<DnsPair> pair);

// Moves the content out, leaving none.
std::optional<DnsPair> take_dns_override();

}  // namespace varnox::engine
