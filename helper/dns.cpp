#include "dns.hpp"

#include <functional>
#include <optional>

#include "checks.hpp"
#include "tools.hpp"

namespace varnox::helper {

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// A tool that is present but fails the ownership checks; nothing falls
// back past it, as the system is then not in a state to be trusted.
struct Refused {
  std::string error;
};

// Runs the tool if present. Nothing when the tool is not installed.
std::optional<VoidResult> try_tool(const std::string& name, const std::vector<std::string>& args) {
  auto path = find_tool(name);
  if (!path) throw Refused{path.error()};
  if (!*path) return std::nullopt;
  auto out = run_tool(**path, args);
  std::string shown = name;
  for (const auto& a : args) shown += " " + a;
  if (!out) return VoidResult(Errf("{} failed: {}", shown, out.error()));
  if (!out->ok()) return VoidResult(Errf("{} failed (status {}): {}", shown, out->status, trimmed(out->stderr_text)));
  return VoidResult{};
}

VoidResult first_that_works(const std::function<std::optional<VoidResult>()>& resolvectl_call,
                            const std::function<std::optional<VoidResult>()>& nmcli) try {
  std::optional<VoidResult> resolvectl = resolvectl_call();
  if (resolvectl && *resolvectl) return {};
  std::optional<VoidResult> second = nmcli();
  if (second && *second) return {};
  std::string why;
  if (resolvectl) why = resolvectl->error();
  if (second) why += (why.empty() ? "" : "; ") + second->error();
  if (why.empty()) why = "neither resolvectl nor nmcli is installed";
  return Err("dns: " + why);
} catch (const Refused& refused) {
  return Err("dns: " + refused.error);
}

}  // namespace

VoidResult set_interface_dns(const std::string& iface, const std::vector<std::string>& servers) {
  std::vector<std::string> args{"dns", iface};
  args.insert(args.end(), servers.begin(), servers.end());
  return first_that_works([&] { return try_tool("resolvectl", args); }, [&]() {
    std::string v4, v6;
    for (const auto& s : servers) {
      std::string& list = s.find(':') == std::string::npos ? v4 : v6;
      list += (list.empty() ? "" : ",") + s;
    }
    std::vector<std::string> nm{"device", "modify", iface};
    if (!v4.empty()) nm.insert(nm.end(), {"ipv4.dns", v4, "ipv4.ignore-auto-dns", "yes"});
    if (!v6.empty()) nm.insert(nm.end(), {"ipv6.dns", v6, "ipv6.ignore-auto-dns", "yes"});
    return try_tool("nmcli", nm);
  });
}

VoidResult restore_interface_dns(const std::string& iface, const std::vector<std::string>& servers) {
  if (servers.empty())
    return first_that_works([&] { return try_tool("resolvectl", {"revert", iface}); },
                            [&]() { return try_tool("nmcli", {"device", "reapply", iface}); });
  // nmcli cannot set servers without pinning them in place of the ones the
  // network hands out; reapplying the connection brings those back, and
  // they are the servers that were captured before.
  std::vector<std::string> args{"dns", iface};
  args.insert(args.end(), servers.begin(), servers.end());
  return first_that_works([&] { return try_tool("resolvectl", args); },
                          [&]() { return try_tool("nmcli", {"device", "reapply", iface}); });
}

VoidResult flush_resolver_caches() try {
  auto result = try_tool("resolvectl", {"flush-caches"});
  if (!result) return Err("resolvectl is not installed; resolver caches not flushed");
  return *result;
} catch (const Refused& refused) {
  return Err(refused.error);
}

}  // namespace varnox::helper
