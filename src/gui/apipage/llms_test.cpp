/*
 * Checks the generated text against the embedded API document, the real guide and the real
 * snippets, plus one small inline document for cases chosen by hand. Most expectations are put
 * together from LlmsTexts, so rewording a snippet seldom breaks them, while counts, headings and a
 * few fixed sentences are pinned and must change with the embedded data. The tests go from the
 * source texts through the listen section, the overall layout, the guide and the cURL commands to
 * the refused inputs.
 */
#include "gui/apipage/llms.h"

#include <gtest/gtest.h>

#include "gui/apipage/embedded.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::apipage {
namespace {

using services::APIRuntimeState;

// Reads the embedded document afresh for each test and fixes the locale, since error messages are
// compared in English. A fatal failure in SetUp keeps the test body from running, so tests may use
// `doc_` without checking it.
class LlmsTest : public testing::Test {
 protected:
  void SetUp() override {
    locales::SetLocale("en");
    auto doc = Document::ReadEmbedded();
    ASSERT_TRUE(doc);
    doc_ = *doc;
  }
  void TearDown() override { locales::SetLocale(""); }

  // A failed build is recorded as a test failure and gives "", so the caller's searches simply
  // find nothing.
  std::string Build(const APIRuntimeState& state, std::string_view token = "tok") {
    auto text = ApiBuildLLMs(doc_.get(), &state, token);
    EXPECT_TRUE(text) << text.error().message();
    return text ? *text : "";
  }
  // An unknown key is reported, then the first endpoint stands in so that a reference can still be
  // returned.
  const Endpoint& Find(std::string_view key) {
    for (const Endpoint& e : doc_->endpoints()) {
      if (e.Key() == key) return e;
    }
    ADD_FAILURE() << key;
    return doc_->endpoints().front();
  }
  static APIRuntimeState Local() {
    APIRuntimeState s;
    s.listen_host = "127.0.0.1";
    s.base_url = "http://127.0.0.1:9922/api/v1";
    return s;
  }
  static std::string T(std::string_view key) { return LlmsTexts().at(std::string(key)); }
  // The part from a heading up to the next "## " heading. The heading must reach the end of its
  // line, and "### " lines do not end the part, as their third "#" stands where the blank is
  // expected.
  static std::string Section(const std::string& text, std::string_view heading) {
    const std::size_t start = text.find(std::string(heading) + "\n");
    if (start == std::string::npos) return "";
    const std::size_t end = text.find("\n## ", start + 1);
    // For the last section `end` is npos; the count is then larger than what is left, and substr
    // stops at the end of the text.
    return text.substr(start, end - start);
  }

  std::shared_ptr<const Document> doc_;
};

// Guards the strings that GuidePart searches for. A replacement whose source text is gone from the
// guide would do nothing and raise no error, so an edit to the guide or the snippets has to fail
// here.
TEST_F(LlmsTest, TextsAndGuideHoldWhatTheRewriteNeeds) {
  const auto& texts = LlmsTexts();
  for (int i = 1; i <= 20; ++i)
    EXPECT_TRUE(texts.contains(i < 10 ? "t0" + std::to_string(i) : "t" + std::to_string(i)));
  EXPECT_EQ(T("tokenLine"), "从应用设置取得 Token 后，");
  const std::string guide(RestAPIGuide());
  EXPECT_GT(guide.find("\n## "), 0u);
  EXPECT_NE(guide.find(T("t01")), std::string::npos);
  // The newline in front matters: the rewrite recognises this prefix only at the start of a line.
  EXPECT_NE(guide.find("\n" + T("tokenLine")), std::string::npos);
  EXPECT_NE(guide.find("\n" + T("t04") + "\n"), std::string::npos);
  EXPECT_NE(guide.find("\nexport WRENMOOR_BASE_URL="), std::string::npos);
  EXPECT_NE(guide.find("\"http://127.0.0.1:9922/api/v1\""), std::string::npos);
  EXPECT_NE(guide.find("Bearer <token>"), std::string::npos);
  int sections = 0;
  // Stepping `pos` by one moves past the match just counted, so the same heading is not found
  // again.
  for (std::size_t pos = 0; (pos = guide.find("\n## ", pos)) != std::string::npos; ++pos) ++sections;
  EXPECT_EQ(sections, 10);
}

TEST_F(LlmsTest, ListenSections) {
  APIRuntimeState lan = Local();
  lan.listen_host = "0.0.0.0";
  // Two of the six addresses remain. The third equals the first once its slash is trimmed, the
  // fourth has the wrong scheme, the fifth is the bind address and ApiCleanURL refuses the last.
  lan.remote_urls = {"http://192.168.1.5:9922/api/v1/", "http://10.0.0.2:9922/api/v1",
                     "http://192.168.1.5:9922/api/v1",  "ftp://10.0.0.3/",
                     "http://0.0.0.0:9922/api/v1",      "not a url"};
  APIRuntimeState alone = lan;
  // The only address is filtered out, so the text must take the branch for an empty list although
  // the state names one.
  alone.remote_urls = {"http://0.0.0.0:9922/api/v1"};
  struct Case {
    const char* name;
    APIRuntimeState state;
    std::string section;
  };
  const Case cases[] = {
      {"local", Local(),
       T("t05") + "\n\nlisten_host: 127.0.0.1\n\n" + T("t06") + "\n\n" + T("t10") + "\n\n" + T("t11")},
      {"lan", lan,
       T("t05") + "\n\nlisten_host: 0.0.0.0\n\n" + T("t07") +
           "\n\nremote_urls:\n- http://192.168.1.5:9922/api/v1\n- http://10.0.0.2:9922/api/v1" + T("t08") + "\n\n" +
           T("t10") + "\n\n" + T("t11")},
      {"lan without address", alone,
       T("t05") + "\n\nlisten_host: 0.0.0.0\n\n" + T("t07") + "\n\n" + T("t09") + "\n\n" + T("t10") + "\n\n" +
           T("t11")},
  };
  for (const Case& c : cases) {
    const std::string text = Build(c.state);
    const std::size_t start = text.find(T("t05"));
    ASSERT_NE(start, std::string::npos) << c.name;
    // Two more characters are compared so that the blank line after the section is included; text
    // added to its end would show up.
    EXPECT_EQ(text.substr(start, c.section.size() + 2), c.section + "\n\n") << c.name;
  }
}

// The order of the whole text: head, groups, operations, components. The 44 operations and 8
// groups are counted from the embedded document and change with it.
TEST_F(LlmsTest, HeadOperationsAndComponents) {
  const std::string text = Build(Local(), "tok");
  EXPECT_TRUE(
      text.starts_with("# Wrenmoor Local REST API — LLMs.txt\n\n> Wrenmoor 本地 REST API 完整调用参考。当前 "
                       "api_url：http://127.0.0.1:9922/api/v1。包含 44 个操作、8 个分组"))
      << text.substr(0, 300);
  EXPECT_TRUE(text.ends_with("```\n"));
  EXPECT_NE(text.find("api_url: http://127.0.0.1:9922/api/v1" + T("t13") + "tok" + T("t14") + "\n\n"),
            std::string::npos);
  EXPECT_NE(text.find(T("t15") + "http://127.0.0.1:9922/api/v1/openapi.json。\n\n" + T("t16") + "\n\n## "),
            std::string::npos);
  std::vector<std::size_t> at;
  // Rising positions prove the order of the groups; a missing one is reported by name before that.
  for (const char* group : {"System", "Profiles", "Runtime", "Data", "Fingerprints", "Kernels", "Proxies", "Groups"}) {
    at.push_back(text.find("\n## " + std::string(group) + " — "));
    EXPECT_NE(at.back(), std::string::npos) << group;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // The expected text has two blank lines between the command and the JSON block, and no
  // Authorization header, as this operation does not ask for the token.
  EXPECT_NE(
      text.find("\n## System — 服务与鉴权\n\n### GET /api/v1/health\n\n检查服务健康状态\n\n"
                "URL: http://127.0.0.1:9922/api/v1/health\n\n```sh\n"
                "curl --fail-with-body --globoff -X GET 'http://127.0.0.1:9922/api/v1/health'\n```\n\n\n```json\n"),
      std::string::npos);
  // Inside a group, document order (no method order).
  const std::string profiles = Section(text, "## Profiles — 环境配置");
  EXPECT_LT(profiles.find("### GET /api/v1/profiles\n"), profiles.find("### POST /api/v1/profiles\n"));
  EXPECT_NE(text.find("\n" + T("t19") + "\n\n" + T("t20") +
                      "\n\n### components/securitySchemes\n\n"
                      "#### #/components/securitySchemes/BearerAuth\n\n\n```json\n{\"type\":\"http\","),
            std::string::npos);
  EXPECT_NE(text.find("#### #/components/schemas/Profile\n"), std::string::npos);
  for (const Endpoint& e : doc_->endpoints()) {
    // The newline after the path keeps "/api/v1/profiles" from matching the heading of a longer
    // path.
    const std::size_t op = text.find("### " + e.method + " " + e.path + "\n");
    ASSERT_NE(op, std::string::npos) << e.Key();
    const std::size_t json = text.find("```json\n", op);
    // The 8 is the length of the opening fence with its newline. Compact JSON fills one line, so
    // the next newline ends the contract.
    const std::string line = text.substr(json + 8, text.find('\n', json + 8) - json - 8);
    EXPECT_NE(line.find("\"parameters\":["), std::string::npos) << e.Key();
    EXPECT_NE(line.find("\"security\":["), std::string::npos) << e.Key();
    // ApiJSON escapes "<" inside strings, so none may appear in the line.
    EXPECT_EQ(line.find('<'), std::string::npos) << e.Key();
  }
}

TEST_F(LlmsTest, GuideRewrittenForTheLiveAddressAndToken) {
  APIRuntimeState remote = Local();
  remote.listen_host = "0.0.0.0";
  remote.base_url = "http://192.168.7.7:4000/api/v1/";
  // The quote in the token exercises shell quoting, and the slash at the end of the base URL must
  // not reach the output.
  const std::string text = Build(remote, "it's");
  // GuidePart's text lies between these two snippets, so the checks on `guide` see neither the
  // head nor the operations.
  const std::string guide = text.substr(text.find(T("t16")), text.find(T("t17")) - text.find(T("t16")));
  EXPECT_EQ(guide.find("从应用设置取得 Token 后，"), std::string::npos);
  EXPECT_NE(guide.find("\n" + T("t03") + "\n"), std::string::npos);
  EXPECT_EQ(guide.find(T("t04")), std::string::npos);
  EXPECT_NE(guide.find("\nexport WRENMOOR_TOKEN='it'\\''s'\n"), std::string::npos);
  EXPECT_EQ(guide.find(T("t01")), std::string::npos) << "the default address line names the current one";
  EXPECT_NE(guide.find(T("t02")), std::string::npos);
  EXPECT_EQ(guide.find("Bearer <token>"), std::string::npos);
  EXPECT_NE(guide.find("Bearer $WRENMOOR_TOKEN"), std::string::npos);
  int exports = 0;
  for (std::size_t pos = 0; (pos = guide.find("\nexport WRENMOOR_BASE_URL=", pos)) != std::string::npos; ++pos) {
    ++exports;
    // Compares the whole line, so a leftover of the old value after the new address would fail.
    EXPECT_EQ(guide.substr(pos, guide.find('\n', pos + 1) - pos),
              "\nexport WRENMOOR_BASE_URL='http://192.168.7.7:4000/api/v1'");
  }
  EXPECT_EQ(exports, 2);
  EXPECT_NE(guide.find("\"http://192.168.7.7:4000/api/v1\""), std::string::npos);
  // The listen table keeps its illustrative addresses; code blocks no longer name the default.
  EXPECT_NE(guide.find("| 127.0.0.1 | 仅本机可以访问（默认） | http://127.0.0.1:9922/api/v1 |"), std::string::npos);
  // In single quotes the default address could only come from a code block, where it has to be
  // replaced.
  EXPECT_EQ(guide.find("'http://127.0.0.1:9922/api/v1'"), std::string::npos);
  // Every Bearer header of the operations carries the token, quoted.
  EXPECT_NE(text.find("  -H 'Authorization: Bearer it'\\''s'"), std::string::npos);
  // The search begins after the guide because the head shows the token as it is, without shell
  // quoting.
  EXPECT_EQ(text.find("Authorization: Bearer it's", text.find(T("t17"))), std::string::npos);
}

TEST_F(LlmsTest, ExportedCurlCommands) {
  const auto base = ApiCleanURL("http://127.0.0.1:9922/api/v1/");
  ASSERT_TRUE(base);
  EXPECT_EQ(ApiExportCurl(*doc_, Find("GET:/api/v1/profiles"), *base, "tok"),
            "curl --fail-with-body --globoff -X GET 'http://127.0.0.1:9922/api/v1/profiles?page=1&page_size=50' \\\n"
            "  -H 'Authorization: Bearer tok'");
  // Both path placeholders come back in upper case with real braces, and no header line follows
  // because no Bearer scheme applies.
  EXPECT_EQ(ApiExportCurl(*doc_, Find("GET:/api/v1/profiles/{id}/cdp/{credential}"), *base, "tok"),
            "curl --fail-with-body --globoff -X GET 'http://127.0.0.1:9922/api/v1/profiles/{ID}/cdp/{CREDENTIAL}'");
  const std::string launch = ApiExportCurl(*doc_, Find("POST:/api/v1/profiles/{id}/launch"), *base, "tok");
  EXPECT_TRUE(
      launch.starts_with("curl --fail-with-body --globoff -X POST "
                         "'http://127.0.0.1:9922/api/v1/profiles/{ID}/launch' \\\n"
                         "  -H 'Authorization: Bearer tok' \\\n"
                         "  -H 'Content-Type: application/json'"))
      << launch;
  // This operation brings its own sample, so a "js" block must stand where the cURL command would
  // be.
  const std::string text = Build(Local());
  const std::size_t ws = text.find("### GET /api/v1/profiles/{id}/cdp/{credential}/devtools/{kind}/{target}");
  ASSERT_NE(ws, std::string::npos);
  EXPECT_NE(text.find("```js\nimport puppeteer from 'puppeteer-core';", ws), std::string::npos);

  // One parameter for each way to find a value: "need" has none but is required, "ex" has its own
  // example that beats the schema's, "null" falls through to the default 3, and "skip" is optional
  // and disappears. "put" accepts either scheme, with "BEARER" in capitals to test that case is
  // ignored.
  auto doc = Document::Parse(R"({
    "components": {"securitySchemes": {"Key": {"type": "apiKey"}, "Bearer": {"type": "http", "scheme": "BEARER"}}},
    "paths": {"/api/v1/things/{thing_id}": {
      "post": {"security": [{"Key": []}], "parameters": [
          {"name": "need", "in": "query", "required": true},
          {"name": "ex", "in": "query", "example": "a b", "schema": {"example": "unused"}},
          {"name": "null", "in": "query", "example": null, "schema": {"default": 3}},
          {"name": "skip", "in": "query"}],
        "requestBody": {"content": {"application/json": {"schema": {"type": "object"}}}}},
      "put": {"security": [{"Key": []}, {"Bearer": []}],
        "requestBody": {"content": {"text/plain": {"example": "raw body"}}}}}}})");
  ASSERT_TRUE(doc);
  // The query is sorted by name, so "ex" precedes "need" although the document lists it second,
  // and the blank in "a b" is encoded as "+". A schema without an example leads to the
  // request.json line.
  EXPECT_EQ(ApiExportCurl(**doc, (*doc)->endpoints()[0], *base, "tok"),
            "curl --fail-with-body --globoff -X POST "
            "'http://127.0.0.1:9922/api/v1/things/{THING_ID}?ex=a+b&need={NEED}&null=3' \\\n"
            "  -H 'Content-Type: application/json' \\\n"
            "  --data-binary @request.json");
  // The second requirement is enough for the Bearer header, and the plain text example is sent
  // without JSON quotes.
  EXPECT_EQ(ApiExportCurl(**doc, (*doc)->endpoints()[1], *base, "tok"),
            "curl --fail-with-body --globoff -X PUT 'http://127.0.0.1:9922/api/v1/things/{THING_ID}' \\\n"
            "  -H 'Authorization: Bearer tok' \\\n"
            "  -H 'Content-Type: text/plain' \\\n"
            "  --data 'raw body'");
}

TEST_F(LlmsTest, UnusableStateOrToken) {
  struct Case {
    const char* base_url;
    const char* token;
    const char* error;
  };
  // The first address fails in the parser, whose message must arrive unchanged; the next three
  // lack a scheme or a host. A token of blanks counts as missing.
  const Case cases[] = {
      {"127.0.0.1:9922/api/v1", "tok",
       "parse \"127.0.0.1:9922/api/v1\": first path segment in URL cannot contain colon"},
      {"http://", "tok", "API configuration unavailable"},
      {"/api/v1", "tok", "API configuration unavailable"},
      {"", "tok", "API configuration unavailable"},
      {"http://127.0.0.1:9922/api/v1", "  ", "API Token is unavailable"},
      {"http://127.0.0.1:9922/api/v1", "", "API Token is unavailable"},
  };
  for (const Case& c : cases) {
    APIRuntimeState state = Local();
    state.base_url = c.base_url;
    auto text = ApiBuildLLMs(doc_.get(), &state, c.token);
    ASSERT_FALSE(text) << c.base_url;
    EXPECT_EQ(text.error().message(), c.error) << c.base_url;
  }
  const APIRuntimeState state = Local();
  EXPECT_FALSE(ApiBuildLLMs(nullptr, &state, "tok"));
  EXPECT_FALSE(ApiBuildLLMs(doc_.get(), nullptr, "tok"));
  auto clean = ApiCleanURL(" http://user:pw@h:1/p/?q=1#f ");
  ASSERT_TRUE(clean);
  // User information, query and fragment are gone, but the slash stays: the text ended in "#f"
  // when slashes were trimmed.
  EXPECT_EQ(clean->String(), "http://h:1/p/");
}

}  // namespace
}  // namespace wrenmoor::gui::apipage
