#pragma once
// The DNS wire format of our A-record client: queries built by hand and the
// first usable A record taken from a reply. No I/O here.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>

#include "platform/result.hpp"

namespace varnox::commands {

inline constexpr std::uint16_t kLookupQueryId = 0xABCD;
inline constexpr std::uint16_t kProbeQueryId = 0x1234;

// An A query for `host` with the given ID; fails when a label is empty or
// longer than 63 bytes.
Result<std::vector<std::uint8_t>> build_dns_query(std::string_view host, std::uint16_t id);
// The lookup query (ID 0xABCD).
Result<std::vector<std::uint8_t>> build_dns_a_query(std::string_view host);

// The first A record with 4 data bytes of a reply, or nothing.
std::optional<asio::ip::address_v4> parse_dns_a_record(std::span<const std::uint8_t> reply);

}  // namespace varnox::commands
