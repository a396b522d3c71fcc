/*
 * Accepts or rejects argument text by its form alone, without asking whether the interface,
 * address or user exists.
 */
#include "checks.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <string>

namespace varnox::helper {

bool valid_iface_name(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == ".." || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool valid_ip_address(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<uid_t> parse_uid(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits, so "12a" fails. 4294967295 is refused because it equals
  // (uid_t)-1, which setresuid reads as "leave unchanged"; 4294967294 is the largest value
  // accepted.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 0xFFFFFFFEul) return std::nullopt;
  return static_cast<uid_t>(value);
}

}  // namespace varnox::helper
