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

// A fresh, unpredictable query ID. A fixed one would let anyone who can send
// us a datagram forge an answer without seeing the query.
std::uint16_t random_query_id();

// An A query for `host` with the given ID; fails when a label is empty or
// longer than 63 bytes.
Result<std::vector<std::uint8_t>> build_dns_query(std::string_view host, std::uint16_t id);
// An A query with a random ID.
Result<std::vector<std::uint8_t>> build_dns_a_query(std::string_view host);

// Whether `reply` answers `query`: the same ID, the response bit set, one
// question, and that question the query's own (names compared without
// regard to ASCII case, as resolvers may echo them in another case).
bool reply_answers(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply);

// The first A record with 4 data bytes of a reply, or nothing.
std::optional<asio::ip::address_v4> parse_dns_a_record(std::span<const std::uint8_t> reply);

}  // namespace varnox::commands
