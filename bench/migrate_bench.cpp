// bench-deps: migrate
// The conversion of one realistic schema 26 profile row, the rebuild of a
// whole schema 26 database with its checks at two sizes (the per-row cost
// must stay flat as the database grows), and the whole start-up migration of
// a data directory at two sizes, per stage.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/testing/temp_dir.h"
#include "migrate/convert.h"
#include "migrate/migrate.h"
#include "migrate/rebuild.h"
#include "migrate/testing/schema26_testutil.h"

namespace {

using namespace wrenmoor;
namespace fs = std::filesystem;

// About 4 KB: a full flat fingerprint with its outer copies and kernel
// settings with a proxy chain.
constexpr std::string_view kFingerprint = R"json({
  "user_agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/146.0.0.0 Safari/537.36",
  "platform": "Win32", "screen_width": 1920, "screen_height": 1080, "timezone": "Europe/Berlin",
  "locale": "de-DE", "languages": ["de-DE", "en-US"], "hardware_concurrency": 8, "device_memory": 8,
  "canvas_noise": true, "audio_noise": true, "color_depth": 24,
  "larkspire": {
    "kernel_version": "146.0.7680.10", "kernel_mode": "auto", "os": "windows:10",
    "os_selection_mode": "fixed", "os_candidates": "windows,macos", "platform": "Win32",
    "user_agent": "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/146.0.0.0 Safari/537.36",
    "client_hints": {"platform": "Windows", "platform_version": "10.0.0", "architecture": "x86", "model": "",
                     "bitness": "64", "ua_full_version": "146.0.7680.10", "mobile": "0", "wow64": false},
    "hardware_concurrency": "8", "hardware_concurrency_mode": "custom", "device_memory": 8,
    "device_memory_mode": "custom", "device_name": "DESKTOP-4F2K9QX", "device_name_mode": "custom",
    "mac_address": "3C-52-82-1A-7B-9E", "mac_address_mode": "custom", "max_touch_points": 0,
    "device_details": {"marketing_model": "OptiPlex 7090", "chip": "Intel Core i7-10700", "cpu_cores": 8,
                       "physical_memory_gb": 16, "display_kind": "external", "native_width_px": 1920,
                       "native_height_px": 1080, "detail_source": "catalog",
                       "hardware_options": [{"profile_id": "opt-8-16", "cpu_cores": 8, "physical_memory_gb": 16,
                                             "browser_memory_gb": 8}]},
    "webgl_mode": "custom", "webgl_system": "Windows", "webgl_vendor": "Google Inc. (NVIDIA)",
    "webgl_renderer": "ANGLE (NVIDIA, NVIDIA GeForce GTX 1660 SUPER Direct3D11 vs_5_0 ps_5_0, D3D11)",
    "webgl_gpu_adapter": {"vendor": "nvidia", "architecture": "turing", "device": "", "description": ""},
    "webgpu": 1, "resolution": "custom", "resolution_value": "1920x1080", "sys_resolution": "1920x1080",
    "resolution_unit": "px", "sys_dpr": 1, "display_kind": "external",
    "noise_canvas": true, "canvas_mark": 83457123, "noise_webgl_image": true, "webgl_mark": 12093487,
    "noise_audio": true, "audio_fp": 5532019, "noise_client_rects": true, "client_rect_fp": 7712345,
    "noise_speech_voices": true, "gyroscope": "default", "noise_gyroscope": false,
    "font": "custom", "fonts": "Arial,Calibri,Cambria,Consolas,Courier New,Georgia,Segoe UI,Tahoma,Times New Roman,Verdana",
    "disabled_fonts": [], "fake_fonts": "--Helvetica=Arial\n--Menlo=Consolas",
    "langs_mode": "custom", "langs": "de-DE,en-US", "accept_lang": "de-DE,de;q=0.9,en-US;q=0.8",
    "ui_lang": "custom", "ui_lang_value": "de-DE", "timezone_mode": "custom", "timezone": "Europe/Berlin",
    "geolocation": "ask", "geolocation_setting": "ask", "geoposition": "52.52,13.405,50",
    "webrtc": "replace", "disable_webrtc": false, "webrtc_address": "203.0.113.7",
    "webrtc_local_address": "192.168.1.23", "webrtc_stun": {"servers": ["stun:stun.example.org:3478"], "ttl": 30},
    "noise_media_devices": true, "media_devices_mode": "custom",
    "media_devices": [{"kind": "audioinput", "label": "Microphone", "deviceId": "a1", "groupId": "g1"},
                      {"kind": "videoinput", "label": "HD Webcam", "deviceId": "v1", "groupId": "g2"},
                      {"kind": "audiooutput", "label": "Speakers", "deviceId": "o1", "groupId": "g1"}],
    "media_audioinput": 1, "media_videoinput": 1, "media_audiooutput": 1,
    "do_not_track": "default", "hardware_acceleration": "default", "port_scan_protection": "on",
    "allow_scan_ports": "", "disable_tls_features": false, "tls_ciphers": ["0x1301", "0x1302", "0x1303"],
    "network_information_type": "wifi", "flash_plugin_setting": "block", "disable_container": false,
    "disable_background_mode": true, "load_extension_error_box": false, "launch_args": "--lang=de-DE",
    "generation_source": "imported", "generation_version": 3, "switch_random_finger": false,
    "generation_seed": "c0ffee-1234-5678", "generation_profile": "win10-desktop-nv", "ua_version_source": "catalog",
    "generation_gpu_source": "catalog", "generation_webgl_override": "",
    "generation_device_override": {"hardware_concurrency": 8, "device_memory": 8}
  }
})json";

constexpr std::string_view kKernelSettings = R"json({
  "advanced": {"browser_settings_mode": "custom", "automation_controlled": false, "secure_preference_sync": true,
               "disable_password_filling": true, "strong_block_domains": ["ads.example.com", "tracker.example.net"],
               "allow_scan_ports": "", "command_line": "--disable-features=Translate\n--force-dark-mode",
               "image_size": 0, "clear_cache_mode": "none", "clear_cache_types": [], "random_fingerprint": false,
               "persist_extensions": {"ids": ["abcdefghijklmnopabcdefghijklmnop"]},
               "proxy_chain": [{"proxy_type": "socks5", "host": "10.0.0.1", "port": "1080", "username": "u"}]},
  "proxy": {"proxy_type": "http", "host": "proxy.example.com", "port": 8080, "username": "user", "password": "secret"},
  "cookies": "[]", "platform": "windows", "open_urls": ["https://example.com/"], "tags": ["shop", "de"]
})json";

migrate::LegacyProfile Row(std::string id, std::int64_t display) {
  auto row = migrate::testing::Schema26Store::Row(std::move(id), "Profile " + std::to_string(display),
                                                  std::string(kFingerprint), std::string(kKernelSettings));
  row.display_id = display;
  return row;
}

void BM_ConvertProfile(benchmark::State& state) {
  const migrate::LegacyProfile row = Row("p", 1);
  for (auto _ : state) {
    auto converted = migrate::ConvertProfile(row);
    if (!converted) {
      state.SkipWithError(converted.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(converted);
  }
  state.counters["row_bytes"] = static_cast<double>(row.fingerprint.size() + row.larkspire.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertProfile)->Unit(benchmark::kMicrosecond);

// A schema 26 database of `profiles` rows and `logs` API log rows.
std::string MakeSource(const std::string& dir, std::int64_t profiles, std::int64_t logs,
                       std::string_view name = "snapshot.db") {
  const std::string path = (fs::path(dir) / name).string();
  migrate::testing::Schema26Store store(path);
  store.Exec("BEGIN");
  for (std::int64_t i = 1; i <= profiles; ++i) store.AddProfile(Row("profile-" + std::to_string(i), i));
  store.Exec(R"sql(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < )sql" + std::to_string(logs) +
             R"sql()
		INSERT INTO api_request_logs (time, method, path, status, latency_ms, client_ip, route)
		SELECT '2024-01-01T00:00:00Z', 'GET', '/api/v1/profiles', 200, i % 97, '127.0.0.1', '/profiles' FROM n)sql");
  store.Exec("COMMIT");
  store.Close();
  if (store.error()) std::fprintf(stderr, "%s\n", store.error().message().c_str());
  return path;
}

void BM_BuildAndVerify(benchmark::State& state) {
  const std::int64_t profiles = state.range(0);
  const std::int64_t logs = state.range(1);
  base::testing::TempDir dir("wrenmoor-migrate-bench");
  const std::string source = MakeSource(dir.path(), profiles, logs);
  double build_seconds = 0;
  double verify_seconds = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string step = (fs::path(dir.path()) / ("schema27-" + std::to_string(run++))).string();
    fs::create_directory(step);
    auto t0 = std::chrono::steady_clock::now();
    auto result = migrate::BuildDatabase(source, step);
    auto t1 = std::chrono::steady_clock::now();
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    if (auto err = migrate::VerifyDatabase(step, *result)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    auto t2 = std::chrono::steady_clock::now();
    build_seconds += std::chrono::duration<double>(t1 - t0).count();
    verify_seconds += std::chrono::duration<double>(t2 - t1).count();
    fs::remove_all(step);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["build_s"] = build_seconds / n;
  state.counters["verify_s"] = verify_seconds / n;
  state.counters["build_us_per_profile"] = build_seconds / n / static_cast<double>(profiles) * 1e6;
  state.counters["verify_us_per_profile"] = verify_seconds / n / static_cast<double>(profiles) * 1e6;
}
BENCHMARK(BM_BuildAndVerify)
    ->Args({1000, 100000})
    ->Args({10000, 1000000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Notes when each stage of a migration begins.
class StageClock : public base::log::Logger {
 public:
  void Write(base::log::Level, std::string_view message, std::span<const base::log::Attr> attrs) override {
    if (message != "data migration stage" || attrs.empty()) return;
    marks.emplace_back(attrs[0].value, std::chrono::steady_clock::now());
  }
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> marks;
};

// A data directory with `profiles` profiles, `logs` API log rows and
// `folders` profile folders of `files` files each, migrated at start.
void BM_StartupMigration(benchmark::State& state) {
  const std::int64_t profiles = state.range(0);
  const std::int64_t logs = state.range(1);
  const std::int64_t folders = state.range(2);
  const std::int64_t files = state.range(3);
  base::testing::TempDir dir("wrenmoor-migrate-bench");
  MakeSource(dir.path(), profiles, logs, "wrenmoor.db");
  for (std::int64_t f = 1; f <= folders; ++f) {
    const fs::path folder = fs::path(dir.path()) / "profiles" / ("profile-" + std::to_string(f)) / "Default";
    fs::create_directories(folder);
    for (std::int64_t i = 0; i < files; ++i) std::ofstream(folder / std::to_string(i)) << "x";
  }
  StageClock clock;
  std::chrono::duration<double> total{};
  for (auto _ : state) {
    migrate::Result result;
    const auto t0 = std::chrono::steady_clock::now();
    base::Error err = migrate::Run(dir.path(), result, {migrate::WithLogger(&clock)});
    const auto t1 = std::chrono::steady_clock::now();
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    total = t1 - t0;
    clock.marks.emplace_back("end", t1);
  }
  state.counters["total_s"] = total.count();
  for (std::size_t i = 0; i + 1 < clock.marks.size(); ++i) {
    state.counters[clock.marks[i].first + "_s"] =
        std::chrono::duration<double>(clock.marks[i + 1].second - clock.marks[i].second).count();
  }
}
BENCHMARK(BM_StartupMigration)
    ->Args({1000, 100000, 10, 5000})
    ->Args({10000, 1000000, 100, 5000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
