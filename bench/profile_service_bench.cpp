// bench-deps: services db base
// Profile service: ListProfiles of 10,000 profiles, each with the device
// details its generated fingerprint derives (goal: under 150 ms a call),
// repeated as the GUI and the API repeat it, and the first list of a
// service, which derives every profile's details. The store's own list
// shows what reading the rows costs without the details.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "bench_db.h"
#include "chromium/fingerprint.h"
#include "db/profiles.h"
#include "services/browser_service.h"
#include "services/profile_service.h"

namespace {

using wrenmoor::bench::Check;
using wrenmoor::bench::TempDB;

// A store of n profiles over 50 generated devices, every fingerprint text
// its own as in a real store.
struct FilledStore {
  TempDB store;
  wrenmoor::services::BrowserService browser{*store.db, store.dir.path(), {}};

  explicit FilledStore(int n) {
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
        wrenmoor::chromium::Fingerprint fp = fingerprints[static_cast<std::size_t>(i) % fingerprints.size()];
        fp.generation.seed = "bench-profile-" + std::to_string(i);
        auto json = wrenmoor::chromium::EncodeFingerprint(fp);
        if (!json) return json.error();
        const std::string id = "profile-" + std::to_string(i);
        WRENMOOR_RETURN_IF_ERROR(
            tx->Exec("INSERT INTO profiles (id, name, kernel_family, fingerprint, kernel_settings, tags, open_urls) "
                     "VALUES (?,?,?,?,?,?,?)",
                     id, "Profile " + std::to_string(i), "larkspire", *json, "{}", R"(["shop"])",
                     R"(["https://example.com/"])"));
        WRENMOOR_RETURN_IF_ERROR(
            tx->Exec("INSERT INTO profile_display_ids (display_id, profile_id) VALUES (?,?)", i + 1, id));
      }
      return {};
    });
    Check(err, "fill");
  }
};

void CheckList(const wrenmoor::base::Result<std::vector<wrenmoor::db::Profile>>& list, int n, bool details) {
  if (!list) Check(list.error(), "list");
  if (list->size() != static_cast<std::size_t>(n) || (details && !list->front().device_details)) {
    Check(wrenmoor::base::Error::New("profiles or device details missing"), "list");
  }
}

void ListProfiles(benchmark::State& state, bool first) {
  const int n = static_cast<int>(state.range(0));
  FilledStore filled(n);
  wrenmoor::services::ProfileService service(*filled.store.db, &filled.browser);
  // Warm: the store's pages read once, and the repeated list's memo filled.
  CheckList(service.ListProfiles(), n, true);
  for (auto _ : state) {
    std::optional<wrenmoor::services::ProfileService> fresh;
    if (first) fresh.emplace(*filled.store.db, &filled.browser);
    auto list = (first ? *fresh : service).ListProfiles();
    CheckList(list, n, true);
    benchmark::DoNotOptimize(list->data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_ListProfilesWithDeviceDetails(benchmark::State& state) { ListProfiles(state, false); }
void BM_FirstListProfilesWithDeviceDetails(benchmark::State& state) { ListProfiles(state, true); }
BENCHMARK(BM_ListProfilesWithDeviceDetails)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FirstListProfilesWithDeviceDetails)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StoreListProfiles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  FilledStore filled(n);
  wrenmoor::db::Profiles profiles(*filled.store.db);
  CheckList(profiles.ListProfiles(), n, false);
  for (auto _ : state) {
    auto list = profiles.ListProfiles();
    CheckList(list, n, false);
    benchmark::DoNotOptimize(list->data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StoreListProfiles)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
