// Checks of the dictionary files: each is one JSON object of non-empty,
// distinct string pairs, and the two sides of a pair hold the same printf
// verbs in the same order and the same indexed placeholders ("{0}"), since
// a pattern fills verbs by position and indexed placeholders by identity.
#include "i18n/dictionaries.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "i18n/translate_internal.h"

namespace wrenmoor::i18n {
namespace {

// What two sides of a pair must share: verbs in order, since they are filled by position, and
// indexed placeholders in any order but equally often.
struct Placeholders {
  std::vector<std::string> verbs;
  std::multiset<std::string> indexed;
};

// Scans once from left to right. "%[1]d of {0}" gives the verb "%[1]d" and the indexed "{0}".
Placeholders Find(std::string_view s) {
  Placeholders out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') {
      std::size_t k = i + 1;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      // At least one digit and a closing brace are required, so "{}" and "{name}" count as plain
      // text.
      if (k > i + 1 && k < s.size() && s[k] == '}') {
        out.indexed.insert(std::string(s.substr(i, k - i + 1)));
        i = k;
      }
    } else if (s[i] == '%' && i + 1 < s.size()) {
      std::size_t k = i + 1;
      // Steps over an explicit argument index such as "[1]"; flags, width and precision follow.
      // The index stays part of the stored verb, so "%[1]s" and "%s" differ.
      if (s[k] == '[') {
        while (k < s.size() && s[k] != ']') ++k;
        ++k;
      }
      while (k < s.size() && std::string_view("-+#0 ").find(s[k]) != std::string_view::npos) ++k;
      while (k < s.size() && ((s[k] >= '0' && s[k] <= '9') || s[k] == '.')) ++k;
      // The first letter after them ends the verb: "%5.2f" is stored whole, and "%w" as it stands.
      if (k < s.size() && ((s[k] >= 'a' && s[k] <= 'z') || (s[k] >= 'A' && s[k] <= 'Z'))) {
        out.verbs.emplace_back(s.substr(i, k - i + 1));
        i = k;
      } else if (k < s.size() && s[k] == '%') {
        // Skips both signs of "%%"; otherwise the second would start a verb and "%%d" would yield
        // "%d".
        i = k;
      }
    }
  }
  return out;
}

TEST(DictionariesTest, EveryFileHoldsSoundPairs) {
  const std::set<std::string_view> expected = {"application.json", "backend.json", "check.json", "interface.json",
                                               "english.json"};
  std::set<std::string_view> seen;
  for (const auto& d : EmbeddedDictionaries()) {
    seen.insert(d.name);
    std::set<std::string> keys;
    std::vector<std::string> duplicates;
    // A parsed object keeps one value per key, so repeats can only be caught while parsing. Depth
    // 1 holds the keys of the outer object; returning true keeps everything.
    nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      if (event == nlohmann::json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) {
        duplicates.push_back(parsed.get<std::string>());
      }
      return true;
    };
    // With exceptions off, malformed text gives a discarded value, which the is_object check below
    // turns into a failure naming the file.
    nlohmann::json doc = nlohmann::json::parse(d.text.begin(), d.text.end(), cb, false);
    ASSERT_TRUE(doc.is_object()) << d.name;
    EXPECT_TRUE(duplicates.empty()) << d.name << " repeats \"" << (duplicates.empty() ? "" : duplicates[0]) << "\"";
    for (const auto& [source, target] : doc.items()) {
      // Stops the test at a value that is no string, because get_ref below needs one.
      ASSERT_TRUE(target.is_string()) << d.name << ": " << source;
      const std::string& t = target.get_ref<const std::string&>();
      EXPECT_FALSE(source.empty()) << d.name;
      EXPECT_FALSE(t.empty()) << d.name << ": " << source;
      Placeholders a = Find(source), b = Find(t);
      // Order counts: "%s: %d" against "%d: %s" fails, though both hold the same verbs.
      EXPECT_EQ(a.verbs, b.verbs) << d.name << ": \"" << source << "\" and \"" << t << "\" differ in their verbs";
      EXPECT_EQ(a.indexed, b.indexed) << d.name << ": \"" << source << "\" and \"" << t << "\" differ in {N}";
    }
  }
  // Compares both ways: a file missing from the embedded data fails, and so does one not listed
  // above.
  EXPECT_EQ(seen, expected);
}

TEST(DictionariesTest, LeadingPhrasesHaveTheirEnglish) {
  // The texts must match exactly, trailing space included: some English phrases end in a colon and
  // a space, others in the colon alone.
  const std::pair<const char*, const char*> rows[] = {
      {"指纹配置与上次成功启动不同：", "Fingerprint differs from the last successful launch:"},
      {"实际地区与语言和上次成功启动不同：", "Actual location and language differ from the last successful launch:"},
      {"出口 GEO 信息与上次成功启动不同：", "Exit GEO differs from the last successful launch:"},
      {"继续启动将按新 IP 重新匹配：", "Continuing will match settings to the new IP:"},
      {"无法解析出口 IP，当前基于 IP 的设置无法启动：",
       "Could not resolve the exit IP; the current IP-based settings cannot launch: "},
      {"未能验证网络出口，请检查连接后决定是否继续：",
       "Could not verify the network exit. Check the connection before continuing: "},
      {"暂时无法恢复指纹：", "Fingerprint cannot be restored yet: "},
      {"代理检测失败：", "Proxy test failed:"},
      {"代理协议：", "Proxy protocol:"},
  };
  const auto& s = detail::GetState();
  for (const auto& [zh, en] : rows) {
    auto it = s.zh_en.find(zh);
    // Ends the test on a missing phrase, since the next line dereferences the iterator.
    ASSERT_NE(it, s.zh_en.end()) << zh;
    EXPECT_EQ(it->second, en);
  }
}

}  // namespace
}  // namespace wrenmoor::i18n
