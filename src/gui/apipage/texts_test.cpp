/*
 * Pins the exact output and limits of the API page's text functions, mostly through tables of
 * cases run by one loop. No server or client is started: the quick start examples are compared as
 * text, not run. Only the test of relative times depends on the interface language, so it sets
 * English itself and resets it at the end.
 */
#include "gui/apipage/texts.h"

#include <gtest/gtest.h>

#include "locales/current_locale.h"

namespace wrenmoor::gui::apipage {
namespace {

TEST(TextsTest, PortDrafts) {
  struct Case {
    const char* draft;
    std::optional<int> port;
  };
  // Both limits are tested from either side: 1023 and 1024, 65535 and 65536. The twenty digits
  // overflow int, while the blank and the plus sign fail the digits-only check before any parsing.
  const Case cases[] = {
      {"80", std::nullopt},    {"1024", 1024},
      {"65535", 65535},        {"65536", std::nullopt},
      {" 1024", std::nullopt}, {"+1024", std::nullopt},
      {"", std::nullopt},      {"01024", 1024},
      {"1023", std::nullopt},  {"99999999999999999999", std::nullopt},
      {"10 24", std::nullopt},
  };
  // The draft is printed in quotes so that a blank or empty one can be seen in a failure.
  for (const Case& c : cases) EXPECT_EQ(ApiPort(c.draft), c.port) << '"' << c.draft << '"';
}

TEST(TextsTest, RelativeTimesAndLatencies) {
  locales::SetLocale("en");
  // A fixed moment in place of the clock makes every difference exact.
  const base::Time now = base::Time::Unix(1'800'000'000);
  struct Case {
    std::int64_t seconds_ago;
    const char* text;
  };
  // Pairs sit on each change of unit: 59 and 60 seconds, 3599 and 3600, 23:59 hours and 24. The
  // first case is 30 seconds in the future.
  const Case cases[] = {
      {-30, "Just now"},
      {0, "Just now"},
      {59, "Just now"},
      {60, "1 min ago"},
      {3599, "59 min ago"},
      {3600, "1 hr ago"},
      {23 * 3600 + 59 * 60, "23 hr ago"},
      {24 * 3600, "1 d ago"},
      {49 * 3600, "2 d ago"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApiRelativeTime(now.Add(std::chrono::seconds(-c.seconds_ago)), now), c.text) << c.seconds_ago;
  }
  // A default-constructed time is the zero time, which gets a dash whatever `now` is.
  EXPECT_EQ(ApiRelativeTime(base::Time(), now), "—");
  EXPECT_EQ(ApiRecentLatency(999), "999ms");
  // 1000 is the first value shown in seconds, and it keeps its decimal.
  EXPECT_EQ(ApiRecentLatency(1000), "1.0s");
  EXPECT_EQ(ApiRecentLatency(1500), "1.5s");
  locales::SetLocale("");
}

TEST(TextsTest, ReferenceBase) {
  EXPECT_EQ(ReferenceBase("http://127.0.0.1:9922/api/v1/"), "http://127.0.0.1:9922");
  EXPECT_EQ(ReferenceBase("http://127.0.0.1:9922/api/v1"), "http://127.0.0.1:9922");
  // With no "/api/v1" at the end, only the slashes go and the rest of the path stays.
  EXPECT_EQ(ReferenceBase("http://h:1/other//"), "http://h:1/other");
  // Only one suffix is removed, so a service root that itself ends in "/api/v1" survives.
  EXPECT_EQ(ReferenceBase("http://h:1/api/v1/api/v1"), "http://h:1/api/v1");
}

TEST(TextsTest, QuickstartExamples) {
  // The two slashes at the end must be missing from all three examples below.
  const std::string base = "http://127.0.0.1:9922/api/v1//";
  EXPECT_EQ(ApiBuildQuickstart(0, base, "", false),
            "base_url='http://127.0.0.1:9922/api/v1'\n"
            "curl --fail-with-body \"$base_url/profiles\" \\\n"
            "  -H \"Authorization: Bearer $TOKEN\"\n"
            "\n"
            "curl --fail-with-body --globoff -X POST \\\n"
            "  \"$base_url/profiles/{id}/launch\" \\\n"
            "  -H \"Authorization: Bearer $TOKEN\" \\\n"
            "  -H 'Content-Type: application/json' -d '{}'");
  // With a token the literal replaces the environment lookup, yet "import os" stays, being part of
  // the fixed template. The braces around id remain doubled because this is Python source, not
  // what it sends.
  EXPECT_EQ(ApiBuildQuickstart(1, base, "ab12", true),
            "import os\n"
            "import requests\n"
            "\n"
            "base_url = \"http://127.0.0.1:9922/api/v1\"\n"
            "token = \"ab12\"\n"
            "headers = {\"Authorization\": f\"Bearer {token}\"}\n"
            "print(requests.get(\n"
            "    f\"{base_url}/profiles\", headers=headers).json())\n"
            "print(requests.post(\n"
            "    f\"{base_url}/profiles/{{id}}/launch\",\n"
            "    headers=headers, json={}).json())");
  // Without a token the lookup goes in unquoted, as code; in quotes it would be sent as the token
  // itself.
  EXPECT_EQ(ApiBuildQuickstart(2, base, "", false),
            "const baseURL = \"http://127.0.0.1:9922/api/v1\";\n"
            "const token = process.env.WRENMOOR_TOKEN;\n"
            "const headers = {\n"
            "  Authorization: `Bearer ${token}`,\n"
            "  \"Content-Type\": \"application/json\",\n"
            "};\n"
            "console.log(await fetch(`${baseURL}/profiles`,\n"
            "  { headers }).then(r => r.json()));\n"
            "console.log(await fetch(\n"
            "  `${baseURL}/profiles/{id}/launch`,\n"
            "  { method: \"POST\", headers, body: \"{}\" }\n"
            ").then(r => r.json()));");
  struct Case {
    int language;
    const char* base;
    const char* token;
    bool with_token;
    const char* line;  // a line the example holds
  };
  const Case cases[] = {
      {0, "http://h/it's/", "t'k", true, "base_url='http://h/it'\\''s'"},
      {0, "http://h/", "t'k", true, "  -H 'Authorization: Bearer t'\\''k'"},
      {1, "http://h/<a>", "", false, "base_url = \"http://h/\\u003ca\\u003e\""},
      {1, "http://h", "", false, "token = os.environ[\"WRENMOOR_TOKEN\"]"},
      {2, "http://h", "x\"y", true, "const token = \"x\\\"y\";"},
      {7, "http://h", "", false, "base_url='http://h'"},
  };
  for (const Case& c : cases) {
    const std::string text = ApiBuildQuickstart(c.language, c.base, c.token, c.with_token);
    // The added newlines make the match cover a whole line, and let the first and last lines of
    // the example match too.
    EXPECT_NE(("\n" + text + "\n").find("\n" + std::string(c.line) + "\n"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace wrenmoor::gui::apipage
