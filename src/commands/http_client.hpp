#pragma once
// A small libcurl client for the network commands: one GET per call, run on
// the runtime's blocking pool so that no runtime worker waits on the network.
// Failures are told apart: connection failures (resolution, TCP connect, TLS
// handshake), time-outs, and everything else.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "platform/result.hpp"

namespace varnox::commands {

struct HttpOptions {
  std::chrono::milliseconds timeout{30000};  // connect to last body byte
  bool follow_redirects = true;              // at most 10
  // nullopt: every connection is direct; proxy settings of the environment
  // are ignored. Otherwise every request goes through this HTTP proxy.
  std::optional<std::string> proxy;
  // Pins `host`:`port` to `address` while the request keeps the name
  // (Host header, TLS server name, certificate check).
  struct Pin {
    std::string host;
    std::uint16_t port = 0;
    std::string address;
  };
  std::optional<Pin> pin;
  // A wanted body longer than this is not kept: reading stops there and the
  // response carries no body (body_too_large set).
  std::optional<std::size_t> max_body;
};

struct HttpHeader {
  std::string name;   // as sent
  std::string value;  // raw bytes, surrounding whitespace trimmed
};

// Why a wanted body was not read whole.
enum class BodyFailure {
  None,      // read whole, or not wanted
  TooLarge,  // longer than HttpOptions::max_body
  Timeout,   // the request's deadline passed while it came
  CutShort,  // the connection ended before its declared end
  Other,     // any other read failure (body_error says which)
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in order
  std::chrono::steady_clock::time_point headers_at;  // when its headers ended
  std::optional<std::string> body;  // present when read completely
  std::string body_error;           // why the body is missing, when it was wanted
  bool body_too_large = false;      // reading stopped beyond HttpOptions::max_body
  BodyFailure body_failure = BodyFailure::None;
  std::uint64_t body_bytes = 0;     // bytes of the body received

  // The last value of a header (case-insensitive name).
  const std::string* header(std::string_view name) const;
};

struct HttpError {
  enum class Kind { Connect, Timeout, Other };
  Kind kind = Kind::Other;
  std::string text;
};

enum class BodyPolicy { Never, WhenStatus200, WhenSuccess };

class HttpClient {
 public:
  // Fails with libcurl's text when no handle can be made or an option is refused.
  static Result<HttpClient> build(HttpOptions options);

  // GET `url` with exactly these extra headers (an empty value is sent empty).
  asio::awaitable<tl::expected<HttpResponse, HttpError>> get(
      std::string url, std::vector<std::pair<std::string, std::string>> headers, BodyPolicy body) const;

 private:
  explicit HttpClient(HttpOptions options) : options_(std::move(options)) {}
  HttpOptions options_;
};

// "404 Not Found": the code and its standard reason phrase.
std::string status_with_reason(std::uint16_t status);

// The body as UTF-8 text: decoded from the charset named by the Content-Type
// header (UTF-8 when none is named), malformed sequences replaced.
std::string body_text(const HttpResponse& response);

}  // namespace varnox::commands
