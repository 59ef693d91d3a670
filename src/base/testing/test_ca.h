// A certificate authority made for one test run, and a server certificate
// it signed for 127.0.0.1, localhost and any further host names given.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace wrenmoor::base::testing {

struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::filesystem::path ca_file;  // ca_pem written to a file (for clients that read CA files)
};

// Makes fresh P-256 keys, the CA and the server certificate, and writes the
// CA to `dir`/ca.pem. Aborts the test program when OpenSSL fails.
TestCertificates MakeTestCertificates(const std::filesystem::path& dir,
                                      const std::vector<std::string>& extra_hosts = {});

}  // namespace wrenmoor::base::testing
