// bench-deps: jsonutil
// The compact encoder on a fingerprint-sized document (about 4 KB), as a
// JSON value and as a described record.
#include <benchmark/benchmark.h>

#include <string>

#include "jsonutil/json.h"
#include "jsonutil/record.h"

namespace {

using wrenmoor::jsonutil::Json;

Json FingerprintLike() {
  Json j;
  j["kernel"] = {{"family", "larkspire"}, {"major", 140}, {"version", "140.0.7339.128"}};
  j["identity"] = {{"os", "windows"},
                   {"os_version", "10.0.19045"},
                   {"user_agent",
                    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                    "Chrome/140.0.0.0 Safari/537.36"},
                   {"platform", "Win32"},
                   {"brands", Json::array({{{"brand", "Chromium"}, {"version", "140"}},
                                           {{"brand", "Not=A?Brand"}, {"version", "24"}},
                                           {{"brand", "Google Chrome"}, {"version", "140"}}})}};
  j["hardware"] = {{"cpu_cores", 8}, {"device_memory", 8.0}, {"max_touch_points", 0}};
  j["gpu"] = {
      {"vendor", "Google Inc. (NVIDIA)"},
      {"renderer", "ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 (0x00002503) Direct3D11 vs_5_0 ps_5_0, D3D11)"},
      {"webgl_params",
       {{"MAX_TEXTURE_SIZE", 16384}, {"MAX_VIEWPORT_DIMS", {32767, 32767}}, {"ALIASED_LINE_WIDTH_RANGE", {1, 1}}}}};
  Json extensions = Json::array();
  for (const char* e : {"ANGLE_instanced_arrays",
                        "EXT_blend_minmax",
                        "EXT_clip_control",
                        "EXT_color_buffer_half_float",
                        "EXT_depth_clamp",
                        "EXT_disjoint_timer_query",
                        "EXT_float_blend",
                        "EXT_frag_depth",
                        "EXT_polygon_offset_clamp",
                        "EXT_shader_texture_lod",
                        "EXT_texture_compression_bptc",
                        "EXT_texture_compression_rgtc",
                        "EXT_texture_filter_anisotropic",
                        "EXT_texture_mirror_clamp_to_edge",
                        "EXT_sRGB",
                        "KHR_parallel_shader_compile",
                        "OES_element_index_uint",
                        "OES_fbo_render_mipmap",
                        "OES_standard_derivatives",
                        "OES_texture_float",
                        "OES_texture_float_linear",
                        "OES_texture_half_float",
                        "OES_texture_half_float_linear",
                        "OES_vertex_array_object",
                        "WEBGL_blend_func_extended",
                        "WEBGL_color_buffer_float",
                        "WEBGL_compressed_texture_s3tc",
                        "WEBGL_compressed_texture_s3tc_srgb",
                        "WEBGL_debug_renderer_info",
                        "WEBGL_debug_shaders",
                        "WEBGL_depth_texture",
                        "WEBGL_draw_buffers",
                        "WEBGL_lose_context",
                        "WEBGL_multi_draw",
                        "WEBGL_polygon_mode"}) {
    extensions.push_back(e);
  }
  j["gpu"]["webgl_extensions"] = extensions;
  j["gpu"]["webgl2_extensions"] = extensions;
  j["screen"] = {{"width", 1920}, {"height", 1080}, {"pixel_ratio", 1.25}, {"color_depth", 24}};
  j["noise"] = {{"canvas", 0.000123456789}, {"audio", 1.234e-7}, {"rects", 0.5}, {"webgl_image", 42}};
  Json fonts = Json::array();
  for (const char* f : {"Arial",
                        "Arial Black",
                        "Bahnschrift",
                        "Calibri",
                        "Cambria",
                        "Cambria Math",
                        "Candara",
                        "Comic Sans MS",
                        "Consolas",
                        "Constantia",
                        "Corbel",
                        "Courier New",
                        "Ebrima",
                        "Franklin Gothic",
                        "Gabriola",
                        "Gadugi",
                        "Georgia",
                        "Impact",
                        "Ink Free",
                        "Javanese Text",
                        "Leelawadee UI",
                        "Lucida Console",
                        "Lucida Sans Unicode",
                        "Malgun Gothic",
                        "Marlett",
                        "Microsoft Himalaya",
                        "Microsoft JhengHei",
                        "Microsoft New Tai Lue",
                        "Microsoft PhagsPa",
                        "Microsoft Sans Serif",
                        "Microsoft Tai Le",
                        "Microsoft YaHei",
                        "Microsoft Yi Baiti",
                        "MingLiU-ExtB",
                        "Mongolian Baiti",
                        "MS Gothic",
                        "MV Boli",
                        "Myanmar Text",
                        "Nirmala UI",
                        "Palatino Linotype",
                        "Segoe Print",
                        "Segoe Script",
                        "Segoe UI",
                        "Segoe UI Emoji",
                        "Segoe UI Historic",
                        "Segoe UI Symbol",
                        "SimSun",
                        "Sitka",
                        "Sylfaen",
                        "Symbol",
                        "Tahoma",
                        "Times New Roman",
                        "Trebuchet MS",
                        "Verdana",
                        "Webdings",
                        "Wingdings",
                        "Yu Gothic",
                        "微软雅黑",
                        "宋体",
                        "黑体"}) {
    fonts.push_back(f);
  }
  j["fonts"] = {{"list", fonts}, {"mode", "custom"}};
  j["locale"] = {{"languages", {"zh-CN", "zh", "en-US", "en"}}, {"ui_language", "zh-CN"}};
  j["timezone"] = {{"mode", "ip"}, {"name", "Asia/Shanghai"}, {"offset_minutes", 480}};
  j["geo"] = {{"mode", "ip"}, {"latitude", 31.2304}, {"longitude", 121.4737}, {"accuracy", 100}};
  j["webrtc"] = {{"mode", "replace"}, {"public_ip", "203.0.113.7"}, {"local_ips", {"192.168.1.23"}}};
  j["media"] = {{"audio_inputs", 1},
                {"audio_outputs", 2},
                {"video_inputs", 1},
                {"devices", Json::array({{{"kind", "audioinput"}, {"label", "Microphone (Realtek(R) Audio)"}},
                                         {{"kind", "videoinput"}, {"label", "HD Webcam <USB> & more"}}})}};
  j["features"] = {{"do_not_track", false},
                   {"webgpu", true},
                   {"speech_voices",
                    {"Microsoft Huihui - Chinese (Simplified, PRC)", "Microsoft David - English (United States)",
                     "Google 普通话（中国大陆）"}}};
  j["generation"] = {{"seed", 1234567890123ULL},
                     {"template", "win10-desktop-nvidia"},
                     {"created_at", "2026-12-15T03:04:05.123456789Z"}};
  return j;
}

void BM_CompactJsonValue(benchmark::State& state) {
  const Json j = FingerprintLike();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = wrenmoor::jsonutil::Compact(j);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CompactJsonValue);

void BM_ParseFingerprint(benchmark::State& state) {
  const std::string text = wrenmoor::jsonutil::Compact(FingerprintLike());
  for (auto _ : state) {
    auto j = wrenmoor::jsonutil::Parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseFingerprint);

// The form record decoding reads (repeated members kept) and the doubles
// mode of option documents.
void BM_ParseFingerprintDocument(benchmark::State& state) {
  const std::string text = wrenmoor::jsonutil::Compact(FingerprintLike());
  for (auto _ : state) {
    auto j = wrenmoor::jsonutil::ParseDocument(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseFingerprintDocument);

void BM_ParseFingerprintDoubles(benchmark::State& state) {
  const std::string text = wrenmoor::jsonutil::Compact(FingerprintLike());
  for (auto _ : state) {
    auto j = wrenmoor::jsonutil::Parse(text, {}, wrenmoor::jsonutil::Numbers::kDoubles);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseFingerprintDoubles);

void BM_NlohmannParseReference(benchmark::State& state) {
  const std::string text = wrenmoor::jsonutil::Compact(FingerprintLike());
  for (auto _ : state) {
    auto j = Json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseReference);

}  // namespace
