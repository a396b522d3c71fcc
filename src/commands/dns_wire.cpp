/*
 * Builds one-question A queries byte by byte, checks that a datagram answers such a query, and
 * reads the first IPv4 address out of a reply. Positions are offsets from the start of the
 * message, whose first 12 bytes are the header. Parsing does not compare the reply with a query,
 * so reply_answers has to be run first.
 */
#include "commands/dns_wire.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

namespace varnox::commands {
namespace {

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Label lengths are at most 63, below 'A' at 65, and type and class are small numbers, so lowering
// a whole question of ours changes only letters in the name.
std::uint8_t ascii_lower(std::uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<std::uint8_t>(b + 32) : b; }

// Skips a name from `pos`: labels, a terminating zero byte or a compression
// pointer. Nothing when it runs to or past the end.
std::optional<std::size_t> skip_name(std::span<const std::uint8_t> bytes, std::size_t pos) {
  for (;;) {
    if (pos >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[pos];
    if (b == 0) return pos + 1;
    // A compression pointer takes two bytes and ends the name; its target is not followed, as only
    // the end position matters.
    if (b >= 0xC0) {
      if (pos + 2 > bytes.size()) return std::nullopt;
      return pos + 2;
    }
    pos += static_cast<std::size_t>(b) + 1;
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> build_dns_query(std::string_view host, std::uint16_t id) {
  std::vector<std::uint8_t> query = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF),
                                     0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63) return Errf("invalid DNS label in host \"{}\"", host);
    query.push_back(static_cast<std::uint8_t>(label.size()));
    query.insert(query.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  query.insert(query.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  return query;
}

std::uint16_t random_query_id() {
  std::uint8_t bytes[2] = {0, 0};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // OpenSSL's generator failing is close to impossible; the system's
    // still gives an unpredictable ID.
    std::random_device device;
    return static_cast<std::uint16_t>(device());
  }
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

Result<std::vector<std::uint8_t>> build_dns_a_query(std::string_view host) {
  return build_dns_query(host, random_query_id());
}

bool reply_answers(std::span<const std::uint8_t> query, std::span<const std::uint8_t> reply) {
  // These lengths keep every index below inside both spans.
  if (query.size() <= 12 || reply.size() < query.size()) return false;
  if (reply[0] != query[0] || reply[1] != query[1]) return false;
  if ((reply[2] & 0x80) == 0) return false;  // QR: a response
  if (read_u16(reply, 4) != 1) return false;
  // Our query holds exactly its one question after the header.
  for (std::size_t i = 12; i < query.size(); ++i)
    if (ascii_lower(reply[i]) != ascii_lower(query[i])) return false;
  return true;
}

std::optional<asio::ip::address_v4> parse_dns_a_record(std::span<const std::uint8_t> reply) {
  if (reply.size() <= 12) return std::nullopt;
  const std::uint16_t answers = read_u16(reply, 6);
  if (answers == 0) return std::nullopt;
  // Exactly one question is assumed, whatever QDCOUNT says.
  auto pos = skip_name(reply, 12);
  if (!pos) return std::nullopt;
  // Skips the question's type and class, two bytes each.
  std::size_t at = *pos + 4;
  for (std::uint16_t i = 0; i < answers; ++i) {
    if (at >= reply.size()) return std::nullopt;
    auto after_name = skip_name(reply, at);
    if (!after_name) return std::nullopt;
    at = *after_name;
    // A record has 10 fixed bytes after its name: type, class, TTL and data length. The min keeps
    // the subtraction from wrapping should `at` lie past the end.
    if (reply.size() - std::min(at, reply.size()) < 10) return std::nullopt;
    const std::uint16_t type = read_u16(reply, at);
    const std::uint16_t rdlength = read_u16(reply, at + 8);
    if (type == 1 && rdlength == 4 && at + 14 <= reply.size()) {
      return asio::ip::address_v4({reply[at + 10], reply[at + 11], reply[at + 12], reply[at + 13]});
    }
    // Other records, such as a CNAME ahead of the address, are stepped over: 20 data bytes move on
    // by 30.
    at += 10 + static_cast<std::size_t>(rdlength);
  }
  return std::nullopt;
}

}  // namespace varnox::commands
