#pragma once
// A fake DNS resolver on <address>:53 (UDP) whose behaviour tests switch at
// run time.
#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netlib {

enum class DnsMode {
  Answer,      // one A record
  Silent,      // never replies
  WrongId,     // replies with another ID
  CnameThenA,  // a CNAME record, then the A record
  Truncated,   // TC set and the answer cut short
  NoAnswer,    // NXDOMAIN, ANCOUNT 0
  // Forgeries, as decoys sent ahead of the real reply (see set_decoys):
  WrongQuestion,  // the right ID, an answer for another name
  NotResponse,    // the right ID and question, but the response bit clear
};

class FakeDnsServer {
 public:
  // Binds <address>:<port>; throws std::system_error when it cannot.
  explicit FakeDnsServer(const std::string& address, std::uint16_t port = 53);
  ~FakeDnsServer();

  void set_mode(DnsMode mode) { mode_ = mode; }
  void set_delay_ms(int delay) { delay_ms_ = delay; }
  void set_answer(const std::string& ipv4);
  // Datagrams sent at once for every query, before the real reply (which
  // follows after the delay): forged replies in these modes, each carrying
  // `forged_ipv4` as its answer. Empty: none.
  void set_decoys(std::vector<DnsMode> modes, const std::string& forged_ipv4 = "6.6.6.6");
  int queries() const { return queries_; }
  std::string address() const { return address_; }

  // The reply this server would send to `query` in `mode` (empty: none).
  static std::vector<std::uint8_t> make_reply(const std::vector<std::uint8_t>& query, DnsMode mode,
                                              std::array<std::uint8_t, 4> answer);

 private:
  void receive();

  std::string address_;
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::thread thread_;
  std::atomic<DnsMode> mode_{DnsMode::Answer};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> queries_{0};
  std::mutex answer_mutex_;
  std::array<std::uint8_t, 4> answer_{127, 0, 0, 1};
  std::vector<DnsMode> decoys_;  // guarded by answer_mutex_
  std::array<std::uint8_t, 4> forged_{6, 6, 6, 6};
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1024);
  asio::ip::udp::endpoint peer_;
};

}  // namespace netlib
