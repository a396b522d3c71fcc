/*
 * Combines the switch, the per-scheme proxies and the bypass list into one value, and writes such
 * a value back. Each getter and setter asks for the current desktop itself, then runs that
 * desktop's tool and converts between its text form and the plain fields. The whole-setting
 * operations are sequences of these steps.
 */
#include "sysproxy/sysproxy.hpp"

#include "sysproxy/linux.hpp"
#include "sysproxy/text.hpp"

namespace varnox::sysproxy {
namespace {

using linux::Desktop;

}  // namespace

Result<bool> Sysproxy::get_enable() {
  if (linux::current_desktop() == Desktop::Kde) {
    auto value = text::checked_text(linux::kde_read("ProxyType"), "mode");
    if (!value) return fail(value.error());
    return text::trim(*value) == "1";
  }
  auto mode = text::checked_text(linux::gsettings().args({"get", std::string(linux::kGnomeSchema), "mode"}).output(), "mode");
  if (!mode) return fail(mode.error());
  // The quotes are compared too, as gsettings prints them; any other mode, 'auto' included, reads
  // as disabled.
  return text::trim(*mode) == "'manual'";
}

VoidResult Sysproxy::set_enable() const {
  if (linux::current_desktop() == Desktop::Kde) return linux::kde_write("ProxyType", enable ? "1" : "0");
  return linux::gsettings()
      .args({"set", std::string(linux::kGnomeSchema), "mode", enable ? "'manual'" : "'none'"})
      .status();
}

Result<std::string> Sysproxy::get_bypass() {
  std::string raw;
  if (linux::current_desktop() == Desktop::Kde) {
    auto value = text::checked_text(linux::kde_read("NoProxyFor"), "bypass");
    if (!value) return fail(value.error());
    raw = std::string(text::trim(*value));
  } else {
    auto value = text::checked_text(
        linux::gsettings().args({"get", std::string(linux::kGnomeSchema), "ignore-hosts"}).output(), "bypass");
    if (!value) return fail(value.error());
    // Brackets come off before the items are split: "['a', 'b']" becomes "'a', 'b'", which
    // normalize_bypass turns into "a,b".
    raw = std::string(text::strip_brackets(text::trim(*value)));
  }
  return text::normalize_bypass(raw);
}

VoidResult Sysproxy::set_bypass() const {
  if (linux::current_desktop() == Desktop::Kde) return linux::kde_write("NoProxyFor", bypass);
  return linux::gsettings()
      .args({"set", std::string(linux::kGnomeSchema), "ignore-hosts", text::gnome_bypass_value(bypass)})
      .status();
}

Result<Sysproxy> Sysproxy::get_system_proxy() {
  auto enable = get_enable();
  if (!enable) return fail(enable.error());

  Sysproxy chosen;
  bool found = false;
  // The loop goes on after a host is found, so a later scheme that cannot be read still fails the
  // whole call.
  for (auto scheme : linux::kSchemes) {
    auto proxy = linux::get_proxy(scheme);
    if (!proxy) return fail(proxy.error());
    // The first scheme is the fallback when none has a host, which keeps its port. It is copied
    // because the test below still needs proxy.
    if (scheme == linux::kSchemes.front()) chosen = *proxy;
    if (!found && !proxy->host.empty()) {
      chosen = std::move(*proxy);
      found = true;
    }
  }

  // The bypass is a nicety; an unreadable one must not hide the rest.
  auto bypass = get_bypass();
  chosen.bypass = bypass ? std::move(*bypass) : std::string();
  chosen.enable = *enable;
  return chosen;
}

VoidResult Sysproxy::set_system_proxy() const {
  if (auto result = set_enable(); !result) return result;
  // Switching off stops here, so the stored hosts, ports and bypass survive for the next time the
  // proxy is enabled.
  if (!enable) return {};
  for (auto scheme : linux::kSchemes) {
    if (auto result = linux::set_proxy(*this, scheme); !result) return result;
  }
  return set_bypass();
}

}  // namespace varnox::sysproxy
