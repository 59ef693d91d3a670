#include "gui/kit/labels.h"

#include <cctype>

#include <gtest/gtest.h>

#include "locales/current_locale.h"

namespace wrenmoor::gui {
namespace {

using LabelFunction = std::string (*)(std::string_view);

// A catalog key shown for a missing message: one camel-case word.
bool LooksLikeKey(const std::string& text) {
  if (text.empty() || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

class LabelsTest : public ::testing::Test {
 protected:
  void TearDown() override { locales::SetLocale(""); }
};

TEST_F(LabelsTest, KnownCodesInBothLanguagesAndUnknownCodesAsGiven) {
  struct Case {
    LabelFunction label;
    const char* code;
    const char* en;
    const char* zh;  // nullptr: checked in English only
  };
  const Case cases[] = {
      {ExtensionFilterLabel, "sourceFilter", "Installation source", nullptr},
      {GroupIconLabel, "globe", "Web", "网页"},
      {GroupIconLabel, "Globe", "Globe", "Globe"},
      {GroupIconLabel, "github", "github", "github"},
      {LaunchCheckLabel, "configuration", "Launch configuration", nullptr},
      {LaunchChangeLabel, "other", "Other changes", nullptr},
      {NetworkToneLabel, "healthy", "Available", "可用"},
      {NetworkToneLabel, "", "", ""},
      {DiagnosticLabel, "unsupported", "Unsupported / inconclusive", nullptr},
      {SubscriptionStateLabel, "missing", "Removed", nullptr},
      {ProxyFieldLabel, "udpOverTCP", "UDP over TCP (requires server support)", "UDP over TCP（需要服务器支持）"},
      {ProxyFieldLabel, "udpovertcp", "udpovertcp", "udpovertcp"},
      {ProxyFieldLabel, "ech", "ECH lookup domain", nullptr},
      {ProxyFieldLabel, "securityAndTransport", "TLS and transport", nullptr},
      {ApiErrorLabel, "body_too_large", "The request body exceeds the allowed size.", nullptr},
      {ApiErrorLabel, "rate_limited", "rate_limited", "rate_limited"},
      {ApiErrorLabel, " not_found", " not_found", " not_found"},
  };
  for (const Case& c : cases) {
    locales::SetLocale("en");
    EXPECT_EQ(c.label(c.code), c.en) << c.code;
    locales::SetLocale("zh-Hans");
    if (c.zh) {
      EXPECT_EQ(c.label(c.code), c.zh) << c.code;
    }
  }
}

// Every listed code names a message of the catalog (a missing key would
// show the key itself).
TEST_F(LabelsTest, EveryCodeHasACatalogMessage) {
  locales::SetLocale("en");
  std::vector<std::size_t> counts;
  for (const LabelFamily& f : LabelFamilies()) {
    counts.push_back(f.codes.size());
    for (std::string_view code : f.codes) {
      const std::string label = f.label(code);
      EXPECT_NE(label, code);
      EXPECT_FALSE(LooksLikeKey(label)) << code << " shows " << label;
    }
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{2, 10, 6, 6, 7, 9, 7, 67, 38}));
}

}  // namespace
}  // namespace wrenmoor::gui
