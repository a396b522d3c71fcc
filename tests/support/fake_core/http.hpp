#pragma once
// The little HTTP/1.1 the stand-in core needs: request heads, query strings
// and plain responses.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/streambuf.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake_core {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: origin form, absolute form or host:port
  std::string path;    // target without its query, percent-decoded
  std::map<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::string header(std::string_view name) const;
};

std::string url_decode(std::string_view text);

// Parses "METHOD target HTTP/x.y" and the header lines of a head.
bool parse_head(std::string_view head, HttpRequest& out);

// Reads one request head (and its Content-Length body) from the socket.
// Bytes past the request stay in `buffer`. Nothing on EOF or a bad head.
asio::awaitable<std::optional<HttpRequest>> read_request(asio::ip::tcp::socket& socket, asio::streambuf& buffer,
                                                         std::string* raw_head = nullptr);

std::string_view reason_phrase(int status);

// A complete response with Content-Length.
std::string make_response(int status, std::string_view body, std::string_view content_type = "application/json",
                          std::string_view extra_headers = {});

}  // namespace fake_core
