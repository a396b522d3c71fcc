/*
 * Builds errors through named factories that pair a kind with its text or system code, and derives
 * the display text from that kind.
 */
#include "sysproxy/error.hpp"

namespace varnox::sysproxy {

Error Error::parse_str(std::string what) { return Error(Kind::ParseStr, std::move(what)); }
Error Error::io(std::error_code code) { return Error(Kind::Io, {}, code); }
Error Error::network_interface() { return Error(Kind::NetworkInterface, {}); }
Error Error::not_support() { return Error(Kind::NotSupport, {}); }
Error Error::command(std::string text) { return Error(Kind::Command, std::move(text)); }
Error Error::xdg(std::string text) { return Error(Kind::Xdg, std::move(text)); }

std::optional<std::error_code> Error::cause() const noexcept {
  // For other kinds code_ is default-constructed, which would read as success, so it is withheld.
  if (kind_ == Kind::Io) return code_;
  return std::nullopt;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::ParseStr:
      return "failed to parse string `" + detail_ + "`";
    case Kind::Io:
      // Only the number is used, and its text comes from the generic category, so Io codes are
      // expected to carry errno values.
      return os_error_text(code_.value());
    case Kind::NetworkInterface:
      return "failed to get default network interface";
    case Kind::NotSupport:
      return "failed to set proxy for this environment";
    case Kind::Command:
    case Kind::Xdg:
      return detail_;
  }
  return detail_;
}

std::string os_error_text(int errnum) {
  return std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace varnox::sysproxy
