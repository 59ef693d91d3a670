// The distribution service on loopback for tests: a fresh CA, an HTTPS
// server, the kernel list at "/v1/kernels" and archives hosted at their
// catalog paths, with the settings that point the program at it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browser/catalog.h"
#include "browser/kernelfiles/catalog_rows.h"
#include "browser/testing/https_server.h"
#include "browser/testing/test_ca.h"

namespace wrenmoor::browser::testing {

class KernelHosting {
 public:
  KernelHosting();
  ~KernelHosting();

  TestHttpsServer& server() { return *server_; }
  std::string host() const { return server_->host(); }
  const std::filesystem::path& dir() const { return dir_; }
  const TestCertificates& certificates() const { return certificates_; }

  // Settings for this server; the embedded catalog is `embedded` (rows for
  // this host) or, by default, a one-row catalog that fails validation
  // nowhere but names nothing hosted.
  KernelDistributionSettings Settings(std::string embedded = {}) const;

  // Hosts `bytes` as the archive of a row and returns that row (MD5 in
  // upper case, SHA-256 and exact size when asked).
  kernelfiles::LarkspireDownload HostArchive(const std::string& version, std::int64_t date, const std::string& platform,
                                             const std::string& arch, std::string bytes, bool exact_size = true,
                                             bool sha256 = true, HostedFile file = {});

  // Answers "/v1/kernels" with the service-shaped list of `rows`.
  void ServeCatalog(const std::vector<kernelfiles::LarkspireDownload>& rows);
  void ServeCatalogBody(std::string body);

  // The service's system value of a row's platform and architecture.
  static std::string SystemOf(const kernelfiles::LarkspireDownload& row);
  static std::string ServiceBody(const std::vector<kernelfiles::LarkspireDownload>& rows);
  static std::string EmbeddedBody(const std::vector<kernelfiles::LarkspireDownload>& rows);

 private:
  std::filesystem::path dir_;
  TestCertificates certificates_;
  std::unique_ptr<TestHttpsServer> server_;
};

std::string Md5Hex(std::string_view data);

// The executable of a hosted kernel archive: a shell script that prints
// `answer` and exits with `status` whatever it is asked; `marker` tells
// batches apart. Installs and updates run it for "--version".
std::string KernelScript(std::string_view answer, int status = 0, std::string_view marker = {});
// A script that reports the full version `major`.0.7000.1.
std::string KernelScriptOf(std::string_view major, std::string_view marker = {});

}  // namespace wrenmoor::browser::testing
