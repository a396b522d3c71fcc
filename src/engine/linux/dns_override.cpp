/*
 * Guards one optional DNS pair with a mutex, so concurrent takers cannot both receive it.
 */
#include "engine/linux/dns_override.hpp"

#include <utility>

namespace varnox::engine {

DnsOverrideCell DNS_OVERRIDE;

void set_dns_override(std::optional<DnsPair> pair) {
  std::lock_guard lock(DNS_OVERRIDE.mutex);
  DNS_OVERRIDE.pair = std::move(pair);
}

std::optional<DnsPair> take_dns_override() {
  std::lock_guard lock(DNS_OVERRIDE.mutex);
  // A plain move would leave the optional engaged around a moved-from pair.
  return std::exchange(DNS_OVERRIDE.pair, std::nullopt);
}

}  // namespace varnox::engine
