// Feeds arbitrary datagrams to the DNS reply parser; every A record it
// returns must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "commands/dns_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto address = varnox::commands::parse_dns_a_record(std::span<const std::uint8_t>(data, size));
  if (address && size <= 12) std::abort();
  // The query builder sees the same bytes as a host name.
  auto query = varnox::commands::build_dns_a_query(std::string_view(reinterpret_cast<const char*>(data), size));
  if (query && query->size() < 18) std::abort();
  return 0;
}
