// bench-deps: cookie
// The cookie formats at their limits: the kernel's export file of 100,000
// cookies (goal: under 250 ms, peak memory under twice the result's size),
// the Netscape export of 100,000 cookies (goal: under 100 ms), and the
// normalisation and merge of JSON imports of 10,000 items.
//
// Memory is counted by replacing the global allocator: "peak_ratio" is the
// highest number of bytes held during the call over the bytes the result
// holds when it returns; "allocs_per_item" counts the allocations per
// cookie (the result's own strings and map nodes are five here).
//
// Most of a fresh process's time for the export file goes to first-touch
// page faults of the result's memory; GLIBC_TUNABLES=glibc.malloc.hugetlb=1
// shows the parse without most of them.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "cookie/cookie.h"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};
std::atomic<std::size_t> allocations{0};

void Count(void* p) {
  if (!p) throw std::bad_alloc();
  allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t now = live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  Count(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  live_bytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace wrenmoor;

std::string KernelExport(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",\n";
    out += base::Sprintf(
        R"({"name":"cookie_%d","value":"v%d-0123456789abcdef0123456789abcdef","domain":".site%d.example.com",)"
        R"("path":"/","expiration_time":"%d","secure":"%d","http_only":"%d","same_site":"%d",)"
        R"("priority":"1","source_port":"443","source_scheme":"2"})",
        i, i, i % 500, i % 7 == 0 ? 0 : 1767225600 + i, i % 2, i % 3 == 0 ? 1 : 0, static_cast<int>(i % 4) - 1);
  }
  return out + "]\n";
}

std::string ExtensionExport(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",\n";
    out += base::Sprintf(
        R"({"domain":".site%d.example.com","expirationDate":1767225600.%d,"hostOnly":false,"httpOnly":%t,)"
        R"("name":"cookie_%d","path":"/","sameSite":"no_restriction","secure":true,"session":false,)"
        R"("storeId":"0","value":"v%d-0123456789abcdef0123456789abcdef","id":%d})",
        i % 500, i % 1000, i % 3 == 0, i, i, i + 1);
  }
  return out + "]";
}

void BM_ParseLarkspireExport(benchmark::State& state) {
  const std::string file = KernelExport(100000);
  double ratio = 0;
  double per_item = 0;
  for (auto _ : state) {
    std::size_t before = live_bytes.load();
    std::size_t count = allocations.load();
    peak_bytes.store(before);
    auto cookies = cookie::ParseLarkspireExport(file);
    if (!cookies) {
      state.SkipWithError(cookies.error().message().c_str());
      return;
    }
    ratio = static_cast<double>(peak_bytes.load() - before) / static_cast<double>(live_bytes.load() - before);
    per_item = static_cast<double>(allocations.load() - count) / static_cast<double>(cookies->size());
    benchmark::DoNotOptimize(cookies);
  }
  state.counters["peak_ratio"] = ratio;
  state.counters["allocs_per_item"] = per_item;
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}
BENCHMARK(BM_ParseLarkspireExport)->Unit(benchmark::kMillisecond);

void BM_NetscapeText(benchmark::State& state) {
  auto cookies = cookie::ParseLarkspireExport(KernelExport(100000));
  for (auto _ : state) {
    auto text = cookie::NetscapeText(*cookies);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NetscapeText)->Unit(benchmark::kMillisecond);

void BM_ParseTextJSON(benchmark::State& state) {
  const std::string text = ExtensionExport(10000);
  for (auto _ : state) {
    auto cookies = cookie::ParseText(text, "auto", "");
    benchmark::DoNotOptimize(cookies);
  }
}
BENCHMARK(BM_ParseTextJSON)->Unit(benchmark::kMillisecond);

void BM_NormalizeJSONText(benchmark::State& state) {
  const std::string text = "{\"cookies\":" + ExtensionExport(10000) + "}";
  for (auto _ : state) {
    auto normalized = cookie::NormalizeJSONText(text, "");
    benchmark::DoNotOptimize(normalized);
  }
}
BENCHMARK(BM_NormalizeJSONText)->Unit(benchmark::kMillisecond);

void BM_MergeJSONText(benchmark::State& state) {
  const std::string text = ExtensionExport(10000);
  for (auto _ : state) {
    auto merged = cookie::MergeJSONText(text, text);
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_MergeJSONText)->Unit(benchmark::kMillisecond);

}  // namespace
