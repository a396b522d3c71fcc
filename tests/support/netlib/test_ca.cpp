/*
 * Makes a CA and a server certificate by running openssl through the shell. The steps build on
 * each other: CA key and certificate, server key and request, extension file, then the signing.
 */
#include "netlib/test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace netlib {
namespace {
// The tool's output is discarded; the exception carries just the command.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}
}  // namespace

TestCa make_test_ca(const std::filesystem::path& dir, const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses) {
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509 " + ec + " -keyout " + d + "/ca.key -out " + d +
      "/ca.pem -days 2 -subj '/CN=Varnox Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  run("openssl req " + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=varnox-test-server");
  std::string san = "subjectAltName=";
  bool first = true;
  for (const auto& name : dns_names) san += (first ? "" : ",") + std::string("DNS:") + name, first = false;
  for (const auto& ip : ip_addresses) san += (first ? "" : ",") + std::string("IP:") + ip, first = false;
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir / "ext.cnf") << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
      d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
  return TestCa{dir / "ca.pem", varnox::testlib::TlsFiles{d + "/server.pem", d + "/server.key"}};
}

}  // namespace netlib
