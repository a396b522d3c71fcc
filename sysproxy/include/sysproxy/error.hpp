#pragma once
// The library's error type. Every operation returns tl::expected<T, Error>.
#include <optional>
#include <string>
#include <system_error>
#include <tl/expected.hpp>

namespace varnox::sysproxy {

class Error {
 public:
  enum class Kind { ParseStr, Io, NetworkInterface, NotSupport, Command, Xdg };

  // What was being read could not be taken as text ("config", "mode",
  // "bypass", "host", "port", "schema").
  static Error parse_str(std::string what);
  // A system error, e.g. a tool that cannot be started.
  static Error io(std::error_code code);
  static Error network_interface();
  static Error not_support();
  static Error command(std::string text);
  // The user's configuration directory could not be determined.
  static Error xdg(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The ParseStr subject, the Command text or the Xdg text; empty otherwise.
  const std::string& detail() const noexcept { return detail_; }
  // The underlying system error of an Io error.
  std::optional<std::error_code> cause() const noexcept;
  // The display text.
  std::string message() const;

 private:
  Error(Kind kind, std::string detail, std::error_code code = {})
      : kind_(kind), detail_(std::move(detail)), code_(code) {}

  Kind kind_;
  std::string detail_;
  std::error_code code_;
};

template <class T>
using Result = tl::expected<T, Error>;
using VoidResult = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// A system error number as text with the number, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace varnox::sysproxy
