#pragma once
// DNS servers of one network interface, changed through resolvectl, or
// through nmcli where resolvectl is missing or fails.
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace varnox::helper {

// Sets these servers on the interface (at least one). Arguments must have
// been validated (valid_iface_name, valid_ip_address).
VoidResult set_interface_dns(const std::string& iface, const std::vector<std::string>& servers);

// Puts the interface's DNS back: the given servers, or, with none, the
// interface's own configuration (resolvectl revert / nmcli device reapply).
VoidResult restore_interface_dns(const std::string& iface, const std::vector<std::string>& servers);

// Empties the system resolver's caches; a failure is only a warning.
VoidResult flush_resolver_caches();

}  // namespace varnox::helper
