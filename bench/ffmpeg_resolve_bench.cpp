// bench-deps: ffmpegruntime
// Resolve verifies the installed executable from its receipt on every call,
// hashing it whole: Debian's ffmpeg and a 100 MiB executable.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/sha256.h"
#include "base/testing/temp_dir.h"
#include "ffmpegruntime/manager.h"
#include "jsonutil/json.h"

namespace wrenmoor::ffmpegruntime {
namespace {

namespace fs = std::filesystem;

// An installed tree written directly: the executable, its licence, the
// receipt of a catalog signed by a fresh key, and the selection.
void RunResolve(benchmark::State& state, const std::string& binary) {
  base::testing::TempDir dir("wrenmoor-bench-ffmpeg");
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char pub[32];
  std::size_t pub_len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key, pub, &pub_len);
  const std::string license = "licence\n";
  const std::string base = "https://cdn.npmmirror.com/binaries/ffmpeg/6.0/";
  const jsonutil::Json artifact{{"platform", "linux-amd64"},
                                {"version", "6.0"},
                                {"url", base + "ffmpeg.gz"},
                                {"sha256", std::string(64, '0')},
                                {"size", 1},
                                {"binary_sha256", base::Sha256Hex(binary)},
                                {"binary_size", binary.size()},
                                {"license_url", base + "LICENSE"},
                                {"license_sha256", base::Sha256Hex(license)},
                                {"readme_url", base + "README"},
                                {"source_url", base + "SOURCE"}};
  const std::string catalog = jsonutil::Json{{"schema", 1}, {"artifacts", {artifact}}}.dump();
  unsigned char sig[64];
  std::size_t sig_len = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(catalog.data()), catalog.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  const std::string signature(reinterpret_cast<char*>(sig), sig_len);

  const fs::path root = fs::path(dir.path()) / "runtimes/ffmpeg";
  const fs::path version = root / "6.0/linux-amd64";
  fs::create_directories(version / "bin");
  std::ofstream(version / "bin/ffmpeg", std::ios::binary) << binary;
  std::ofstream(version / "LICENSE") << license;
  std::ofstream(version / "verified.json") << EncodeReceipt({catalog, signature});
  std::ofstream(root / "current-linux-amd64") << "6.0\n";

  ManagerOptions o;
  o.data_dir = dir.path();
  o.platform = "linux-amd64";
  o.catalog = catalog;
  o.signature = signature;
  o.public_key = std::string(reinterpret_cast<char*>(pub), pub_len);
  auto m = Manager::New(o);
  if (!m) {
    state.SkipWithError(m.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto path = m->Resolve();
    if (!path) state.SkipWithError(path.error().message().c_str());
    benchmark::DoNotOptimize(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(binary.size()));
}

void BM_ResolveDebianFfmpeg(benchmark::State& state) {
  auto binary = base::ReadFile("/usr/bin/ffmpeg");
  RunResolve(state, binary ? *binary : std::string());
}
BENCHMARK(BM_ResolveDebianFfmpeg)->Unit(benchmark::kMicrosecond);

// Debian's executable padded to 100 MiB: still a PIE with its interpreter.
void BM_Resolve100MiB(benchmark::State& state) {
  auto binary = base::ReadFile("/usr/bin/ffmpeg");
  std::string padded = binary ? *binary : std::string();
  padded.resize(100u << 20, 'p');
  RunResolve(state, padded);
}
BENCHMARK(BM_Resolve100MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wrenmoor::ffmpegruntime
