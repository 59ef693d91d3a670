// What the launch benchmarks with chromium as the kernel share: the kernel
// process manager as the browser service's runtime starting chromium as the
// stand-in kernel, a data directory holding the stand-in's kernel tree and
// the database, and a fingerprint for the stand-in's version.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bare_chromium.h"
#include "base/testing/temp_dir.h"
#include "browser/manager.h"
#include "browser/relay.h"
#include "browser/testing/kernel_process.h"
#include "browser/testing/launch_fixture.h"
#include "chromium/fingerprint.h"
#include "db/db.h"
#include "db/profiles.h"
#include "services/browser_service.h"
#include "services/larkspire_manager_runtime.h"
#include "services/stand_in_runtime_testutil.h"

namespace wrenmoor::bench {

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

using services::testing::StandInRuntime;

// The browser service's options with `runtime` and every other default.
inline services::BrowserService::Options ServiceOptions(std::shared_ptr<services::LarkspireRuntime> runtime) {
  services::BrowserService::Options options;
  options.runtime = std::move(runtime);
  return options;
}

// A temporary data directory with the stand-in's kernel tree under
// "browsers/larkspire" and a database; the relay program is ours while it
// lives. `error` tells what failed to set up.
struct StandInData {
  StandInData() {
    data = std::filesystem::canonical(tmp.path()) / "data";
    std::filesystem::create_directories(data);
    auto installed = browser::testing::InstallStandInKernel(data / "browsers" / "larkspire");
    if (!installed) {
      error = installed.error().message();
      return;
    }
    kernel = std::move(*installed);
    auto opened = db::DB::Open(data.string());
    if (!opened) {
      error = opened.error().message();
      return;
    }
    database = std::move(*opened);
    browser::SetLarkspireRelayProgram(browser::testing::WrenmoorBinaryPath());
  }
  ~StandInData() {
    browser::SetLarkspireRelayProgram({});
    if (database) (void)database->Close();
  }
  StandInData(const StandInData&) = delete;
  StandInData& operator=(const StandInData&) = delete;

  base::testing::TempDir tmp;
  std::filesystem::path data;
  browser::testing::StandInKernel kernel;
  std::unique_ptr<db::DB> database;
  std::string error;
};

// A Linux fingerprint of the stand-in's version, as stored in a profile.
inline base::Result<std::string> StandInFingerprint(services::BrowserService& service,
                                                    const browser::testing::StandInKernel& kernel) {
  chromium::GenerateRequest request;
  request.target.kernel.major = std::stoll(kernel.major);
  request.target.kernel.selected_version = kernel.major;
  request.target.os = "linux";
  request.seed = "bench";
  auto fp = service.GenerateFingerprint("larkspire", request);
  if (!fp) return base::Fail(fp.error());
  return chromium::EncodeFingerprint(*fp);
}

// A new direct profile of the stand-in's family with `fingerprint`.
inline db::Profile StandInProfile(const std::string& fingerprint) {
  db::Profile profile;
  profile.name = "bench";
  profile.kernel_family = "larkspire";
  profile.fingerprint.json = fingerprint;
  return profile;
}

// Launches of a new profile with `fingerprint` through `runtime`, each
// after a bare start of chromium: `launch` answers how long the launch
// took and leaves the kernel running, `stop` stops it. One launch comes
// first, unmeasured, to learn what the stand-in gives chromium. The
// counters are the medians of both and their difference.
inline void RunAgainstBareChromium(benchmark::State& state, StandInData& setup, const std::string& fingerprint,
                                   StandInRuntime& runtime,
                                   const std::function<base::Result<double>(const std::string& profile_id)>& launch,
                                   const std::function<void(const std::string& profile_id)>& stop) {
  base::Result<ChromiumLaunch> anchor = base::Fail(base::Error::New("the first profile could not be stored"));
  if (db::Profile first = StandInProfile(fingerprint); db::Profiles(*setup.database).CreateProfile(first).ok()) {
    auto launched = launch(first.id);
    const std::string ids[] = {first.id};
    const auto pids = runtime.ProfilePIDs(ids);
    if (!launched) {
      anchor = base::Fail(launched.error());
    } else if (pids.empty()) {
      anchor = base::Fail(base::Error::New("the first launch left no kernel running"));
    } else {
      anchor = StandInChromiumLaunch(pids.begin()->second);
    }
    stop(first.id);
  }
  if (!anchor) {
    state.SkipWithError(anchor.error().message().c_str());
    return;
  }
  std::vector<double> bare, launched;
  int n = 0;
  for (auto _ : state) {
    const double bare_ms = BareChromiumStart(setup.kernel, *anchor, setup.data / "bare" / std::to_string(n++));
    db::Profile profile = StandInProfile(fingerprint);
    if (bare_ms < 0 || !db::Profiles(*setup.database).CreateProfile(profile).ok()) {
      state.SkipWithError("bare chromium or the profile failed");
      return;
    }
    auto launch_ms = launch(profile.id);
    stop(profile.id);
    if (!launch_ms) {
      state.SkipWithError(launch_ms.error().message().c_str());
      return;
    }
    bare.push_back(bare_ms);
    launched.push_back(*launch_ms);
  }
  if (bare.empty()) return;
  state.counters["bare_p50_ms"] = Median(bare);
  state.counters["launch_p50_ms"] = Median(launched);
  state.counters["overhead_p50_ms"] = Median(launched) - Median(bare);
  // Each launch over the bare start just before it.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < bare.size(); ++i) ratios.push_back(launched[i] / bare[i]);
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_p50"] = Median(ratios);
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
}

}  // namespace wrenmoor::bench
