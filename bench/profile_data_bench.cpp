// bench-deps: services db base
// Profile data (reported, no fixed goal):
//   - the measuring walk over a profile directory of 50,000 files in 500
//     directories;
//   - the native snapshot of a closed profile whose kernel left a cookie
//     export of just under 64 MiB (read, checked as the kernel's export),
//     and the cookie export of the same file as JSON and Netscape text;
//   - the backup of a profile of about 500 MB (goal: 300 MB/s), 400 files
//     of 1 MiB and 10,000 of 10 KiB, which holds the kernel lock
//     throughout.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench_db.h"
#include "db/profiles.h"
#include "services/browser_service.h"
#include "services/cookie_service.h"
#include "services/native_snapshot.h"
#include "services/profile_data.h"

namespace {

namespace fs = std::filesystem;
using wrenmoor::bench::Check;
using wrenmoor::bench::TempDataDir;
using wrenmoor::bench::TempDB;

void BM_MeasureProfileData(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  TempDataDir dir;
  const fs::path profile = fs::path(dir.path()) / "profile";
  const std::string content(512, 'x');
  for (int i = 0; i < files; ++i) {
    const fs::path sub =
        profile / (i % 5 == 0 ? "Default/Cache/Cache_Data" : "Default/IndexedDB") / ("d" + std::to_string(i / 100));
    fs::create_directories(sub);
    std::ofstream(sub / ("f" + std::to_string(i)), std::ios::binary) << content;
  }
  for (auto _ : state) {
    auto sizes = wrenmoor::services::MeasureProfileData(profile);
    if (!sizes) Check(sizes.error(), "measure");
    if (sizes->total_bytes != static_cast<std::int64_t>(files) * 512)
      Check(wrenmoor::base::Error::New("sum"), "measure");
    benchmark::DoNotOptimize(sizes->cache_bytes);
  }
  state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_MeasureProfileData)->Arg(50000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// An export of `count` cookies of about `bytes` bytes in all.
std::string CookieExport(std::size_t bytes, std::size_t count) {
  const std::string head = R"({"name":"n","value":")";
  const std::string tail =
      R"(","domain":".example.com","path":"/","expiration_time":"0","secure":"1","http_only":"0","same_site":"0"})";
  const std::size_t value = bytes / count - head.size() - tail.size() - 1;
  std::string text = "[";
  text.reserve(bytes + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    text += head;
    text.append(value, 'v');
    text += tail;
  }
  text += ']';
  return text;
}

// A closed larkspire profile whose kernel left a cookie export of just
// under 64 MiB.
struct ProfileWithKernelCookies {
  TempDB store;
  wrenmoor::services::BrowserService service{*store.db, store.dir.path(), {}};
  wrenmoor::db::Profile profile{.name = "big", .kernel_family = "larkspire"};
  std::string text = CookieExport(wrenmoor::services::kLarkspireCookieFileLimit - 1024, 100000);
  ProfileWithKernelCookies() {
    Check(wrenmoor::db::Profiles(*store.db).CreateProfile(profile), "create");
    const fs::path dir = fs::path(store.dir.path()) / "profiles" / profile.id;
    fs::create_directories(dir);
    std::ofstream(dir / "lk_cookie.txt", std::ios::binary) << text;
  }
};

void BM_NativeSnapshotOf64MiBCookies(benchmark::State& state) {
  ProfileWithKernelCookies f;
  for (auto _ : state) {
    auto snapshot = f.service.GetLarkspireNativeSnapshot(f.profile.id);
    if (!snapshot) Check(snapshot.error(), "snapshot");
    if (snapshot->cookies.size() != f.text.size()) Check(wrenmoor::base::Error::New("size"), "snapshot");
    benchmark::DoNotOptimize(snapshot->cookies.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.text.size()));
}
BENCHMARK(BM_NativeSnapshotOf64MiBCookies)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ExportKernelCookies(benchmark::State& state, const char* format) {
  ProfileWithKernelCookies f;
  wrenmoor::services::CookieService cookies(*f.store.db, f.store.dir.path(), &f.service);
  for (auto _ : state) {
    auto exported = cookies.ExportCookieData(f.profile.id, format);
    if (!exported) Check(exported.error(), "export");
    benchmark::DoNotOptimize(exported->content.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.text.size()));
}
BENCHMARK_CAPTURE(BM_ExportKernelCookies, json, "json")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_ExportKernelCookies, netscape, "netscape")->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ExportProfileData(benchmark::State& state) {
  TempDB store;
  wrenmoor::services::BrowserService service(*store.db, store.dir.path(), {});
  wrenmoor::db::Profile profile{.name = "big", .kernel_family = "larkspire"};
  Check(wrenmoor::db::Profiles(*store.db).CreateProfile(profile), "create");
  const fs::path dir = fs::path(store.dir.path()) / "profiles" / profile.id;
  std::int64_t bytes = 0;
  const auto fill = [&](const std::string& sub, int count, std::size_t size) {
    const std::string content(size, 'd');
    for (int i = 0; i < count; ++i) {
      const fs::path folder = dir / sub / ("d" + std::to_string(i / 100));
      fs::create_directories(folder);
      std::ofstream(folder / ("f" + std::to_string(i)), std::ios::binary) << content;
      bytes += static_cast<std::int64_t>(size);
    }
  };
  fill("Default/IndexedDB", 400, std::size_t{1} << 20);
  fill("Default/Local Storage", 10000, 10 * 1024);
  const fs::path parent = fs::path(store.dir.path()) / "backups";
  fs::create_directories(parent);
  for (auto _ : state) {
    auto backup = service.ExportProfileData(profile.id, parent.string());
    if (!backup) Check(backup.error(), "backup");
    state.PauseTiming();
    fs::remove_all(*backup);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ExportProfileData)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
