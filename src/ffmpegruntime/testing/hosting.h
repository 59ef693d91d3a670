// The FFmpeg runtime's distribution on loopback for tests: a signing key of
// the test's own, an HTTPS server with the test CA, and Debian's ffmpeg
// hosted as a gzip archive with its licence, named in signed catalogs.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "browser/testing/https_server.h"
#include "browser/testing/test_ca.h"
#include "ffmpegruntime/manager.h"
#include "jsonutil/json.h"

namespace wrenmoor::ffmpegruntime::testing {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  std::string Public() const;  // the raw Ed25519 key
  std::string Sign(std::string_view message) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

struct FFmpegHosting {
  explicit FFmpegHosting(const std::filesystem::path& dir);

  // Hosts `archive` (a gzip archive of `binary`) with the licence as
  // `version` for linux-amd64; its catalog artifact.
  jsonutil::Json GzipArtifact(const std::string& version, const std::string& archive);
  void Serve(const std::string& path, std::string body);
  static std::string CatalogText(std::vector<jsonutil::Json> artifacts);
  // A manager's options for `catalog`, signed with the key, reaching this
  // server.
  ManagerOptions Options(const std::filesystem::path& data_dir, const std::string& catalog,
                         std::string platform = "linux-amd64") const;

  browser::testing::TestCertificates certificates;
  browser::testing::TestHttpsServer server;
  SigningKey key;
  Settings settings;
  std::string binary;  // Debian's ffmpeg
  std::string license = "the licence of this build\n";
};

}  // namespace wrenmoor::ffmpegruntime::testing
