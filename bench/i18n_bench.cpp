// bench-deps: locales i18n
// Catalog formatting and back-end translation. The translation cases run
// against the program's dictionaries and against a synthetic set of the
// full size (2,419 Chinese and 413 English pairs, about 2,000 patterns).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "i18n/translate.h"
#include "i18n/translate_internal.h"
#include "locales/messages.h"

namespace {

using wrenmoor::locales::Messages;
namespace detail = wrenmoor::i18n::detail;

void FormatWithArguments(benchmark::State& state, const char* locale) {
  const Messages m(locale);
  for (auto _ : state) {
    for (int i = 0; i < 5000; ++i) {
      std::string s;
      switch (i % 8) {
        case 0:
          s = m.ProfilesDeleted(i);
          break;
        case 1:
          s = m.PaginationPageIndicator(i, 5000);
          break;
        case 2:
          s = m.TrayMoreProfiles(i);
          break;
        case 3:
          s = m.MigrationRefusedMoreProfiles("Shop A, Shop B", i);
          break;
        case 4:
          s = m.FpdataMessage2("Device ", "1170", "2532", " CSS pixels", " · DPR 3", "Fixed");
          break;
        case 5:
          s = m.GroupsProfileCount(i % 3);
          break;
        case 6:
          s = m.ItemDeleted("Shop A");
          break;
        default:
          s = m.ProxiesTestComplete(i, 5000 - i);
          break;
      }
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK_CAPTURE(FormatWithArguments, en, "en")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FormatWithArguments, zh_Hans, "zh-Hans")->Unit(benchmark::kMicrosecond);

// Dictionaries of the full size, shaped like the real ones: labels,
// sentences, "context: %w" phrases, "%w: detail" phrases and indexed
// placeholders.
const detail::State& FullSizeState() {
  static const detail::State state = [] {
    auto zh = [](const char* kind, int i) { return std::string(kind) + "第" + std::to_string(i) + "号配置"; };
    auto en = [](const char* kind, int i) { return std::string(kind) + " setting " + std::to_string(i); };
    detail::Pairs application, backend, check, interface, english;
    for (int i = 0; i < 567; ++i) {
      if (i < 70) {
        application.emplace_back(zh("界面", i) + " {0} 与 {1}", en("interface", i) + " {1} and {0}");
      } else {
        application.emplace_back(zh("界面", i), en("interface", i));
      }
    }
    for (int i = 0; i < 626; ++i) {
      if (i % 2 == 0) {
        backend.emplace_back("读取" + zh("后端", i) + "失败：%w", "read " + en("backend", i) + ": %w");
      } else if (i % 4 == 1) {
        backend.emplace_back("%w：" + zh("后端", i) + " %d", "%w: " + en("backend", i) + " %d");
      } else {
        backend.emplace_back(zh("后端", i) + "已完成", en("backend", i) + " done");
      }
    }
    for (int i = 0; i < 599; ++i) {
      if (i % 3 == 0) {
        check.emplace_back("检查" + zh("检查", i) + "：%s（%d）", "check " + en("check", i) + ": %s (%d)");
      } else {
        check.emplace_back(zh("检查", i) + "正常", en("check", i) + " passed");
      }
    }
    for (int i = 0; i < 222; ++i) interface.emplace_back(zh("标签", i), en("label", i));
    for (int i = 0; i < 413; ++i) {
      if (i < 296) {
        english.emplace_back("open " + en("lower", i) + ": %w", "打开" + zh("底层", i) + "失败：%w");
      } else {
        english.emplace_back(en("lower", i) + " is ready", zh("底层", i) + "已就绪");
      }
    }
    return detail::BuildState(application, backend, check, interface, english);
  }();
  return state;
}

std::vector<std::string> UnknownErrors() {
  std::vector<std::string> out;
  for (int i = 0; i < 10000; ++i) {
    switch (i % 4) {
      case 0:
        out.push_back("dial tcp 10.0." + std::to_string(i % 255) + ".7:" + std::to_string(1000 + i) +
                      ": connect: connection refused");
        break;
      case 1:
        out.push_back("读取未知对象 " + std::to_string(i) + " 时出错");
        break;
      case 2:
        out.push_back("lookup host" + std::to_string(i) + ".example: no such host");
        break;
      default:
        out.push_back("unexpected status " + std::to_string(400 + i % 100) + " from upstream");
        break;
    }
  }
  return out;
}

void TranslateUnknown(benchmark::State& state, bool full_size, const char* language) {
  const auto texts = UnknownErrors();
  const detail::State& s = full_size ? FullSizeState() : detail::GetState();
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(detail::TranslateText(s, t, language, 0));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
  state.counters["patterns"] =
      static_cast<double>(std::string_view(language) == "en" ? s.to_english.size() : s.to_chinese.size());
}
BENCHMARK_CAPTURE(TranslateUnknown, program_en, false, "en")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TranslateUnknown, program_zh, false, "zh-cn")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TranslateUnknown, full_size_en, true, "en")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TranslateUnknown, full_size_zh, true, "zh-cn")->Unit(benchmark::kMillisecond);

// Texts of 32,768 bytes built to make each rule work as hard as it can.
std::string Repeat(std::string_view unit, std::string_view tail = "") {
  std::string out;
  while (out.size() + unit.size() + tail.size() <= 32768) out += unit;
  out += tail;
  return out;
}

struct Adversarial {
  const char* name;
  std::string text;
  const char* language;
};

const std::vector<Adversarial>& AdversarialTexts() {
  static const std::vector<Adversarial> texts = {
      {"list_of_ascii_parts", Repeat("a、"), "en"},
      {"sentences", Repeat("未知；"), "en"},
      {"lines", Repeat("x\n"), "zh-cn"},
      {"nested_contexts", Repeat("format a: ", "x"), "zh-cn"},
      {"nested_full_size_contexts", Repeat("open lower setting 1: ", "x"), "zh-cn"},
      {"leading_phrases", Repeat("代理协议："), "en"},
      {"separators_mixed", Repeat("read schema version: 、；\n%w{0}"), "zh-cn"},
      {"near_miss_literals", Repeat("读取后端第0号配置失"), "en"},
      {"no_rule", Repeat("z"), "en"},
  };
  return texts;
}

void Adversarial32K(benchmark::State& state, bool full_size) {
  const auto& c = AdversarialTexts()[static_cast<std::size_t>(state.range(0))];
  const detail::State& s = full_size ? FullSizeState() : detail::GetState();
  state.SetLabel(c.name);
  for (auto _ : state) benchmark::DoNotOptimize(detail::TranslateText(s, c.text, c.language, 0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.text.size()));
}
BENCHMARK_CAPTURE(Adversarial32K, program, false)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Adversarial32K, full_size, true)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

}  // namespace
