/*
 * Sets up a loopback copy of the kernel distribution service in a temporary folder with its own
 * certificates. HostArchive registers an archive with the HTTPS server and returns the catalog row
 * that describes it; tests collect such rows and pass them to ServeCatalog, which publishes them
 * as the list at "/v1/kernels". Settings gives the host, the CA file and an embedded catalog to
 * the code under test. The certificates are made before the server that loads them, and the server
 * stops before the folder is deleted.
 */
#include "browser/testing/kernel_hosting.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>

#include "base/sha256.h"
#include "base/strings.h"
#include "jsonutil/json.h"
#include "jsonutil/record.h"

namespace wrenmoor::browser::testing {

namespace fs = std::filesystem;
using kernelfiles::LarkspireDownload;

namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two digits, high half first: 0xAF gives "af", so a 16-byte MD5 gives 32
  // characters.
  for (unsigned i = 0; i < n; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

}  // namespace

std::string Md5Hex(std::string_view data) { return Digest(EVP_md5(), data); }

// The marker sits in a shell comment, so it changes the file's bytes and hashes but not its
// output. The answer is put between single quotes and must not contain one itself.
std::string KernelScript(std::string_view answer, int status, std::string_view marker) {
  std::string script = "#!/bin/sh\n# " + std::string(marker) + "\n";
  if (!answer.empty()) script += "echo '" + std::string(answer) + "'\n";
  return script + "exit " + std::to_string(status) + "\n";
}

std::string KernelScriptOf(std::string_view major, std::string_view marker) {
  return KernelScript("Larkspire " + std::string(major) + ".0.7000.1", 0, marker);
}

KernelHosting::KernelHosting() {
  static std::atomic<int> counter{0};
  // The process id and the counter keep parallel test processes and several instances in one
  // process apart. Clearing the folder first removes what an earlier process with the same id
  // left.
  dir_ = fs::temp_directory_path() /
         ("wrenmoor-hosting-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  certificates_ = MakeTestCertificates(dir_);
  server_ = std::make_unique<TestHttpsServer>(certificates_);
}

KernelHosting::~KernelHosting() {
  server_->Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

KernelDistributionSettings KernelHosting::Settings(std::string embedded) const {
  KernelDistributionSettings settings;
  settings.distribution.host = host();
  // The default row points at this host, but no route is registered for its path, so a download of
  // it gets a 404.
  if (embedded.empty()) {
    LarkspireDownload row;
    row.version = "140";
    row.platform = "windows";
    row.arch = "x86";
    row.url = "https://" + host() + "/v1/kernels/files/version/20251011/Larkspire-32-140-20251011.zip";
    row.md5 = std::string(32, 'A');
    row.release_date = 20251011;
    embedded = EmbeddedBody({row});
  }
  settings.distribution.embedded_catalog = std::move(embedded);
  settings.ca_file = certificates_.ca_file.string();
  settings.system = "linux";
  settings.processor = "amd64";
  return settings;
}

LarkspireDownload KernelHosting::HostArchive(const std::string& version, std::int64_t date, const std::string& platform,
                                             const std::string& arch, std::string bytes, bool exact_size, bool sha256,
                                             HostedFile file) {
  const std::string path = "/v1/kernels/files/version/" + std::to_string(date) + "/Larkspire-" + platform + "-" + arch +
                           "-" + version + "-" + std::to_string(date) + ".zip";
  LarkspireDownload row;
  row.version = version;
  row.platform = platform;
  row.arch = arch;
  row.url = server_->Url(path);
  // The hashes and the size are taken here, before `bytes` is moved into the hosted file below.
  row.md5 = base::ToUpper(Md5Hex(bytes));
  if (sha256) row.sha256 = base::Sha256Hex(bytes);
  row.size = exact_size ? static_cast<std::int64_t>(bytes.size()) : 0;
  row.size_text = "1MB";
  row.release_date = date;
  row.release_notes = {"新增", "Added"};  // i18n-exempt
  file.body = std::move(bytes);
  // The route's handler shares ownership of the file, which keeps it alive while whole-file
  // answers borrow its body instead of copying it.
  auto hosted = std::make_shared<const HostedFile>(std::move(file));
  server_->Handle(path, [hosted](const TestRequest& r) { return ServeHostedFile(r, *hosted, true); });
  return row;
}

// Linux "x86_64" gives "linux-x86_64", mac "arm64" gives "arm64" and any other mac gives "mac".
// Other platforms use the architecture alone.
std::string KernelHosting::SystemOf(const LarkspireDownload& row) {
  if (row.platform == "linux") return "linux-" + row.arch;
  if (row.platform == "mac") return row.arch == "arm64" ? "arm64" : "mac";
  return row.arch;
}

std::string KernelHosting::ServiceBody(const std::vector<LarkspireDownload>& rows) {
  jsonutil::Json list = jsonutil::Json::array();
  for (const auto& row : rows) {
    // The list carries the date as a string and the size as display text. The exact byte size and
    // the SHA-256 are left out; rows encoded by EmbeddedBody do not pass through this mapping.
    list.push_back({{"kernel", row.version},
                    {"version", std::to_string(row.release_date)},
                    {"system", SystemOf(row)},
                    {"type", "chrome"},
                    {"download_url", row.url},
                    {"file_md5", row.md5},
                    {"size", row.size_text},
                    {"release", {{"cn", row.release_notes.cn}, {"en", row.release_notes.en}}}});
  }
  return jsonutil::Compact(list);
}

std::string KernelHosting::EmbeddedBody(const std::vector<LarkspireDownload>& rows) { return jsonutil::Encode(rows); }

void KernelHosting::ServeCatalog(const std::vector<LarkspireDownload>& rows) { ServeCatalogBody(ServiceBody(rows)); }

// Takes the body unchecked, so a test can serve a malformed list. Each call replaces the previous
// answer.
void KernelHosting::ServeCatalogBody(std::string body) {
  server_->Handle("/v1/kernels", [body](const TestRequest&) {
    TestResponse r;
    r.body = body;
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  });
}

}  // namespace wrenmoor::browser::testing
