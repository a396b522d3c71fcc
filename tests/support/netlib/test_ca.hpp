#pragma once
// A throw-away certificate authority and one server certificate for the
// given names and IP addresses, made with the openssl tool into `dir`.
#include <filesystem>
#include <string>
#include <vector>

#include "testlib/http_server.hpp"

namespace netlib {

struct TestCa {
  std::filesystem::path ca_file;  // PEM of the CA certificate
  varnox::testlib::TlsFiles server;
};

// Throws std::runtime_error when the openssl tool fails.
TestCa make_test_ca(const std::filesystem::path& dir, const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses);

}  // namespace netlib
