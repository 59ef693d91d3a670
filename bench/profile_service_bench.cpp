// bench-deps: services db base
// Profile service: ListProfiles of 10,000 profiles, each with the device
// details its generated fingerprint derives (goal: under 150 ms a call),
// repeated as the GUI and the API repeat it, and the first list of a
// service, which derives every profile's details.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "bench_db.h"
#include "chromium/fingerprint.h"
#include "services/browser_service.h"
#include "services/profile_service.h"

namespace {

using wrenmoor::bench::Check;
using wrenmoor::bench::TempDB;

void ListProfiles(benchmark::State& state, bool first) {
  const int n = static_cast<int>(state.range(0));
  TempDB store;
  wrenmoor::services::BrowserService browser(*store.db, store.dir.path(), {});
  wrenmoor::services::ProfileService service(*store.db, &browser);
  wrenmoor::chromium::GenerateRequest request;
  request.target.kernel.family = "larkspire";
  request.target.kernel.major = 150;
  request.target.kernel.selected_version = "150";
  request.target.os = "macos";
  request.target.os_version = "15";
  std::vector<wrenmoor::chromium::Fingerprint> fingerprints;
  for (int seed = 0; seed < 50; ++seed) {
    request.seed = "bench-" + std::to_string(seed);
    auto fp = browser.GenerateFingerprint("larkspire", request);
    if (!fp) Check(fp.error(), "generate");
    fingerprints.push_back(std::move(*fp));
  }
  auto err = store.db->InTx([&](wrenmoor::db::Tx& tx) -> wrenmoor::base::Error {
    for (int i = 0; i < n; ++i) {
      // 50 generated devices, every text its own as in a real store.
      wrenmoor::chromium::Fingerprint fp = fingerprints[static_cast<std::size_t>(i) % fingerprints.size()];
      fp.generation.seed = "bench-profile-" + std::to_string(i);
      auto json = wrenmoor::chromium::EncodeFingerprint(fp);
      if (!json) return json.error();
      const std::string id = "profile-" + std::to_string(i);
      WRENMOOR_RETURN_IF_ERROR(tx->Exec(
          "INSERT INTO profiles (id, name, kernel_family, fingerprint, kernel_settings, tags, open_urls) "
          "VALUES (?,?,?,?,?,?,?)",
          id, "Profile " + std::to_string(i), "larkspire", *json, "{}", R"(["shop"])", R"(["https://example.com/"])"));
      WRENMOOR_RETURN_IF_ERROR(
          tx->Exec("INSERT INTO profile_display_ids (display_id, profile_id) VALUES (?,?)", i + 1, id));
    }
    return {};
  });
  Check(err, "fill");
  // Warm: the store's pages read once, and the repeated list's memo filled.
  if (auto warm = service.ListProfiles(); !warm) Check(warm.error(), "list");
  for (auto _ : state) {
    std::optional<wrenmoor::services::ProfileService> fresh;
    if (first) fresh.emplace(*store.db, &browser);
    auto list = (first ? *fresh : service).ListProfiles();
    if (!list) Check(list.error(), "list");
    if (list->size() != static_cast<std::size_t>(n) || !list->front().device_details) {
      Check(wrenmoor::base::Error::New("device details missing"), "list");
    }
    benchmark::DoNotOptimize(list->data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_ListProfilesWithDeviceDetails(benchmark::State& state) { ListProfiles(state, false); }
void BM_FirstListProfilesWithDeviceDetails(benchmark::State& state) { ListProfiles(state, true); }
BENCHMARK(BM_ListProfilesWithDeviceDetails)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FirstListProfilesWithDeviceDetails)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
