#include "ffmpegruntime/testing/hosting.h"

#include <utility>

#include "base/files.h"
#include "base/sha256.h"

namespace wrenmoor::ffmpegruntime::testing {

using browser::testing::TestRequest;
using browser::testing::TestResponse;

SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

std::string SigningKey::Public() const {
  unsigned char raw[32];
  std::size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_, raw, &n);
  return std::string(reinterpret_cast<char*>(raw), n);
}

std::string SigningKey::Sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
  unsigned char sig[64];
  std::size_t n = sizeof sig;
  EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), n);
}

FFmpegHosting::FFmpegHosting(const std::filesystem::path& dir)
    : certificates(browser::testing::MakeTestCertificates(dir)), server(certificates) {
  auto read = base::ReadFile("/usr/bin/ffmpeg");
  binary = read ? std::move(*read) : std::string("<missing>");
  settings.hosts.binary_host = server.host();
  settings.hosts.registry_host = "localhost:" + server.host().substr(server.host().rfind(':') + 1);
  settings.ca_file = certificates.ca_file.string();
  settings.service_base_url = server.Url("");
}

jsonutil::Json FFmpegHosting::GzipArtifact(const std::string& version, const std::string& archive) {
  const std::string base = "/binaries/ffmpeg/" + version + "/";
  Serve(base + "ffmpeg-linux-x64.gz", archive);
  Serve(base + "linux-x64.LICENSE", license);
  return jsonutil::Json{{"platform", "linux-amd64"},
                        {"version", version},
                        {"url", server.Url(base + "ffmpeg-linux-x64.gz")},
                        {"sha256", base::Sha256Hex(archive)},
                        {"size", archive.size()},
                        {"binary_sha256", base::Sha256Hex(binary)},
                        {"binary_size", binary.size()},
                        {"license_url", server.Url(base + "linux-x64.LICENSE")},
                        {"license_sha256", base::Sha256Hex(license)},
                        {"readme_url", "https://example.org/readme"},
                        {"source_url", "https://example.org/source"}};
}

void FFmpegHosting::Serve(const std::string& path, std::string body) {
  server.Handle(path, [body = std::move(body)](const TestRequest&) { return TestResponse::Status(200, body); });
}

std::string FFmpegHosting::CatalogText(std::vector<jsonutil::Json> artifacts) {
  return jsonutil::Json{{"schema", 1}, {"artifacts", std::move(artifacts)}}.dump();
}

ManagerOptions FFmpegHosting::Options(const std::filesystem::path& data_dir, const std::string& catalog,
                                      std::string platform) const {
  ManagerOptions o;
  o.data_dir = data_dir;
  o.platform = std::move(platform);
  o.catalog = catalog;
  o.signature = key.Sign(catalog);
  o.public_key = key.Public();
  o.settings = settings;
  return o;
}

}  // namespace wrenmoor::ffmpegruntime::testing
