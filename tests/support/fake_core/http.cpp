/*
 * Reads HTTP requests from a socket and builds response text. read_request() collects the head up
 * to the blank line, has parse_head() split it into method, target, path, query and headers, and
 * then takes the body by its Content-Length. The caller keeps one buffer per connection, because a
 * read can bring in bytes that lie beyond the request. A malformed request yields an empty result,
 * not an exception.
 */
#include "http.hpp"

#include <algorithm>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>

namespace fake_core {

// Compares exactly, so `name` must be lower case, as parse_head() stores names. The first of
// several equal headers wins, and a missing header looks the same as an empty one.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

std::string url_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two hex digits after it; otherwise the percent sign is kept as it is.
    // "a%20b" becomes "a b", while "50%" stays "50%".
    if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) && std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Splits on the raw "&" and "=" before decoding, so an escaped "%26" stays inside its value. The
// last duplicate wins: "a=1&b&a=2" gives a="2" and b="".
void parse_query(std::string_view q, std::map<std::string, std::string>& out) {
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    auto eq = part.find('=');
    if (!part.empty())
      out[url_decode(part.substr(0, eq))] = eq == std::string_view::npos ? std::string{} : url_decode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
}

}  // namespace

// Turns "GET /logs?level=info HTTP/1.1" into path "/logs" and query level="info". `out` may be
// partly filled when the result is false.
bool parse_head(std::string_view head, HttpRequest& out) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  // The target lies between the first and the last space, so a line with fewer than two spaces is
  // rejected.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (line.substr(sp2 + 1).rfind("HTTP/", 0) != 0) return false;
  std::string_view target = out.target;
  auto qmark = target.find('?');
  out.path = url_decode(target.substr(0, qmark));
  if (qmark != std::string_view::npos) parse_query(target.substr(qmark + 1), out.query);
  // Each round drops the line just handled with its CRLF. An empty line or the end of the text
  // stops the loop; a header without a colon fails the whole head.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view h = head.substr(0, line_end);
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    std::string name(h.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    out.headers.emplace_back(name, trim(h.substr(colon + 1)));
  }
  return true;
}

asio::awaitable<std::optional<HttpRequest>> read_request(asio::ip::tcp::socket& socket, asio::streambuf& buffer,
                                                         std::string* raw_head) {
  asio::error_code ec;
  std::size_t n = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  // `n` counts up to and including the blank line, while the buffer may already hold more. Only
  // the head is consumed, so the body or later bytes stay in place.
  std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n));
  buffer.consume(n);
  HttpRequest request;
  if (!parse_head(head, request)) co_return std::nullopt;
  if (raw_head) *raw_head = head;
  std::size_t length = 0;
  try {
    if (auto cl = request.header("content-length"); !cl.empty()) length = std::stoul(cl);
  } catch (...) {
    co_return std::nullopt;
  }
  // Bodies of up to 1 MiB (1048576 bytes) are accepted; a longer one is refused before any of it
  // is awaited.
  if (length > (1u << 20)) co_return std::nullopt;
  // Part of the body may have arrived with the head: with length 10 and 4 bytes buffered, 6 more
  // are read.
  if (buffer.size() < length)
    co_await asio::async_read(socket, buffer, asio::transfer_exactly(length - buffer.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  request.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
  buffer.consume(length);
  co_return request;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

std::string make_response(int status, std::string_view body, std::string_view content_type,
                          std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  // Only a 204 without a body goes out without content headers. Entries in `extra_headers` must
  // each end in CRLF, because the blank line follows directly.
  if (!body.empty() || status != 204) {
    out += "Content-Type: " + std::string(content_type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace fake_core
