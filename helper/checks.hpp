#pragma once
// Validation of everything the helper is handed on its command line. It
// runs as root, so each argument is checked before it is used.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace varnox::helper {

// A network interface name: 1 to 15 characters of [A-Za-z0-9_.:-], not
// "." or "..", and not starting with "-" (it is passed on to tools as an
// argument and must never read as an option).
bool valid_iface_name(std::string_view name);

// An IPv4 or IPv6 address in its textual form (inet_pton), nothing else.
bool valid_ip_address(std::string_view text);

// A decimal uid as pkexec writes it into PKEXEC_UID.
std::optional<uid_t> parse_uid(std::string_view text);

}  // namespace varnox::helper
