/*
 * Answers UDP DNS queries from a background thread, with replies that tests can bend. The
 * constructor arms receive and starts the thread; for each datagram the handler copies the
 * settings, sends the decoys, schedules the real reply and arms the next receive. mode_, delay_ms_
 * and queries_ are atomics, while the addresses and decoys are shared under answer_mutex_.
 */
#include "netlib/fake_dns.hpp"

#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>

namespace netlib {

FakeDnsServer::FakeDnsServer(const std::string& address, std::uint16_t port)
    : address_(address), socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address(address), port)) {
  // Armed before the thread starts, since run() returns at once when the context has no work.
  receive();
  thread_ = std::thread([this] { io_.run(); });
}

FakeDnsServer::~FakeDnsServer() {
  asio::post(io_, [this] { socket_.close(); });
  io_.stop();
  // The thread must end before the members it uses are destroyed.
  thread_.join();
}

void FakeDnsServer::set_answer(const std::string& ipv4) {
  std::lock_guard lock(answer_mutex_);
  answer_ = asio::ip::make_address_v4(ipv4).to_bytes();
}

void FakeDnsServer::set_decoys(std::vector<DnsMode> modes, const std::string& forged_ipv4) {
  std::lock_guard lock(answer_mutex_);
  decoys_ = std::move(modes);
  forged_ = asio::ip::make_address_v4(forged_ipv4).to_bytes();
}

std::vector<std::uint8_t> FakeDnsServer::make_reply(const std::vector<std::uint8_t>& query, DnsMode mode,
                                                    std::array<std::uint8_t, 4> answer) {
  if (mode == DnsMode::Silent || query.size() < 12) return {};
  std::vector<std::uint8_t> reply(query.begin(), query.end());  // header + question
  if (mode == DnsMode::WrongId) reply[0] ^= 0xFF;
  // Byte 12 is the length of the first label and byte 13 its first character, so "test" becomes
  // "zest".
  if (mode == DnsMode::WrongQuestion && reply.size() > 13) reply[13] = reply[13] == 'z' ? 'y' : 'z';
  reply[2] = mode == DnsMode::NotResponse ? 0x01 : 0x81;
  reply[3] = mode == DnsMode::NoAnswer ? 0x83 : 0x80;
  if (mode == DnsMode::Truncated) reply[2] |= 0x02;
  const std::uint8_t ancount = mode == DnsMode::CnameThenA ? 2 : mode == DnsMode::NoAnswer ? 0 : 1;
  reply[6] = 0;
  reply[7] = ancount;
  if (mode == DnsMode::CnameThenA) {
    const std::uint8_t target[] = {3, 'c', 'd', 'n', 4, 't', 'e', 's', 't', 0};
    // 0xC0 0x0C points back to the question name at offset 12; then come type 5 (CNAME), class IN,
    // TTL 60 and the 10 bytes of cdn.test.
    reply.insert(reply.end(), {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, sizeof(target)});
    reply.insert(reply.end(), std::begin(target), std::end(target));
  }
  if (mode != DnsMode::NoAnswer) {
    reply.insert(reply.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
    reply.insert(reply.end(), answer.begin(), answer.end());
    // Cuts the 4 address bytes and the 2 length bytes before them.
    if (mode == DnsMode::Truncated) reply.resize(reply.size() - 6);
  }
  return reply;
}

void FakeDnsServer::receive() {
  socket_.async_receive_from(asio::buffer(buffer_), peer_, [this](asio::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
    if (!ec) {
      ++queries_;
      std::array<std::uint8_t, 4> answer, forged;
      std::vector<DnsMode> decoys;
      {
        std::lock_guard lock(answer_mutex_);
        answer = answer_;
        forged = forged_;
        decoys = decoys_;
      }
      const std::vector<std::uint8_t> query(buffer_.begin(), buffer_.begin() + n);
      for (DnsMode decoy : decoys) {
        asio::error_code ignored;
        socket_.send_to(asio::buffer(make_reply(query, decoy, forged)), peer_, 0, ignored);
      }
      auto reply = std::make_shared<std::vector<std::uint8_t>>(make_reply(query, mode_, answer));
      if (!reply->empty()) {
        auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(delay_ms_));
        // The handler owns the timer and the reply until it fires, and copies peer_ because the
        // next receive may overwrite it.
        timer->async_wait([this, timer, reply, peer = peer_](asio::error_code) {
          asio::error_code ignored;
          socket_.send_to(asio::buffer(*reply), peer, 0, ignored);
        });
      }
    }
    receive();
  });
}

}  // namespace netlib
