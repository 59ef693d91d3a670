/*
 * Checks the parsed document in two ways: against the specification embedded in the server, and
 * against small inline documents that each isolate a few rules. The tests on the embedded one pin
 * its endpoint count, group order and some texts, so changing the specification means updating
 * them. The inline ones cover merging, references, type texts and examples, and lean on the order
 * of the JSON members, since endpoints() keeps document order.
 */
#include "gui/apipage/document.h"

#include <gtest/gtest.h>

#include "api/openapi_document.h"

namespace wrenmoor::gui::apipage {
namespace {

// With no translate function, Translate returns its input unchanged.
const BackendTexts kEnglish{"en", nullptr};

// A failed parse is recorded and gives null instead of ending the test, so callers assert the
// pointer before using it.
std::shared_ptr<const Document> Parsed(std::string text) {
  auto doc = Document::Parse(std::move(text));
  EXPECT_TRUE(doc) << doc.error().message();
  return doc ? *doc : nullptr;
}

// The document must have "components" and "schemas", because their lookups are dereferenced
// unchecked; an unknown name gives null.
const JsonNode* Schema(const Document& doc, std::string_view name) {
  return doc.root().Member("components")->Member("schemas")->Member(name);
}

TEST(DocumentTest, EmbeddedDocumentInDisplayOrder) {
  auto doc = Document::ReadEmbedded();
  ASSERT_TRUE(doc) << doc.error().message();
  // The text is kept byte for byte, not written out again from the tree.
  EXPECT_EQ((*doc)->raw(), api::OpenAPIDocument());
  ASSERT_EQ((*doc)->endpoints().size(), 44u);
  // The same count as endpoints(): ordering has neither dropped an endpoint nor listed one twice.
  ASSERT_EQ((*doc)->ordered().size(), 44u);
  // Long enough to show the method order inside a group: in Profiles, POST comes before DELETE,
  // PATCH and GET, and the two POSTs keep their document order.
  const char* beginning[] = {"GET:/api/v1/health",           "GET:/api/v1/openapi.json",
                             "POST:/api/v1/profiles",        "POST:/api/v1/profiles/{id}/duplicate",
                             "DELETE:/api/v1/profiles/{id}", "PATCH:/api/v1/profiles/{id}",
                             "GET:/api/v1/profiles",         "GET:/api/v1/profiles/{id}"};
  for (std::size_t i = 0; i < std::size(beginning); ++i) EXPECT_EQ((*doc)->ordered()[i]->Key(), beginning[i]) << i;
  std::vector<std::string> groups;
  for (const Endpoint* e : (*doc)->ordered()) {
    // Compares with the previous group only, so a group split into two runs would appear twice and
    // fail the comparison below.
    if (groups.empty() || groups.back() != e->Group()) groups.push_back(e->Group());
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"System", "Profiles", "Runtime", "Data", "Fingerprints", "Kernels",
                                              "Proxies", "Groups"}));
  EXPECT_EQ((*doc)->ordered()[0]->Summary(kEnglish), "Check server health");
  // The marks prove that the text went through translate; a language other than "en" also passes
  // over the English extension.
  const BackendTexts chinese{"zh-cn", [](std::string_view s) { return "«" + std::string(s) + "»"; }};
  EXPECT_EQ((*doc)->ordered()[0]->Summary(chinese), "«检查服务健康状态»");
}

// One path item combines shared and own parameters, inherited and emptied security, and keys that
// are no operations. Tag "B" has no endpoints and tag "Z" is not declared, which covers both ends
// of the grouping.
TEST(DocumentTest, OperationsParametersAndSecurity) {
  auto doc = Parsed(R"({
    "security": [{"BearerAuth": []}],
    "tags": [{"name": "B"}, {"name": "A"}],
    "components": {"parameters": {"ID": {"name": "id", "in": "path", "description": "shared"}}},
    "paths": {
      "/items/{id}": {
        "summary": "not an operation", "parameters": [{"$ref": "#/components/parameters/ID"},
                                                      {"name": "v", "in": "query"}],
        "GET": {"summary": "upper case is no operation"},
        "get": {"tags": ["A"], "parameters": [{"name": "x", "in": "query"},
                                             {"name": "id", "in": "path", "description": "own"}]},
        "delete": {"tags": ["A"], "security": []},
        "post": {"tags": ["A"]}
      },
      "/free": {"get": {"tags": ["Z"]}, "put": {}}
    }
  })");
  ASSERT_TRUE(doc);
  // The lower-case get, delete and post of the first path and get and put of the second; "GET" and
  // "summary" do not count.
  ASSERT_EQ(doc->endpoints().size(), 5u);
  const Endpoint& get = doc->endpoints()[0];
  EXPECT_EQ(get.Key(), "GET:/items/{id}");
  // Two shared and two own parameters make three, as both "path:id" entries merge. The operation's
  // version takes the first place and x is appended.
  ASSERT_EQ(get.parameters.size(), 3u);
  EXPECT_EQ(get.parameters[0]->Text("description"), "own");
  EXPECT_EQ(get.parameters[1]->Text("name"), "v");
  EXPECT_EQ(get.parameters[2]->Text("name"), "x");
  EXPECT_EQ(get.security->raw(), R"([{"BearerAuth": []}])");
  // The operation's empty array wins over the root's BearerAuth.
  EXPECT_EQ(doc->endpoints()[1].security->raw(), "[]");
  // This operation has no parameters of its own, so it sees the shared one; the override in get
  // stays within get.
  EXPECT_EQ(doc->endpoints()[1].parameters[0]->Text("description"), "shared");

  std::vector<std::string> keys;
  for (const Endpoint* e : doc->ordered()) keys.push_back(e->Key());
  // Group A is sorted by method. The two "/free" endpoints have no declared group and keep
  // document order, so GET stays before PUT.
  EXPECT_EQ(keys, (std::vector<std::string>{"POST:/items/{id}", "DELETE:/items/{id}", "GET:/items/{id}", "GET:/free",
                                            "PUT:/free"}));
  EXPECT_EQ(doc->endpoints()[4].Group(), "Other");

  // With no security anywhere an endpoint gets an empty array, not a null pointer.
  auto open = Parsed(R"({"paths": {"/a": {"get": {}}}})");
  EXPECT_EQ(open->endpoints()[0].security->raw(), "[]");
  EXPECT_TRUE(Parsed(R"({"info": {}})")->endpoints().empty());
}

// Covers empty input, cut-off input and valid JSON that is not an object; "null" belongs to the
// last kind.
TEST(DocumentTest, OnlyTheTopLevelDecodeFails) {
  for (const char* text : {"", "[1]", "{\"a\":", "null"}) {
    auto doc = Document::Parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_TRUE(doc.error().message().starts_with("read OpenAPI specification: ")) << doc.error().message();
  }
  EXPECT_EQ(Document::Parse("[1]").error().message(),
            "read OpenAPI specification: json: cannot unmarshal array into Go value of type "
            "map[string]json.RawMessage");
}

// Each schema names one way a reference can go: a chain, a cycle, an escaped name, or a target
// that is absent, not an object, in another document or badly encoded.
TEST(DocumentTest, ReferencesAreFollowedToTheirEnd) {
  auto doc = Parsed(R"({"components": {"schemas": {
    "Start": {"$ref": "#/components/schemas/Middle"},
    "Middle": {"$ref": "#/components/schemas/End"},
    "End": {"type": "string", "description": "end"},
    "LoopA": {"$ref": "#/components/schemas/LoopB", "description": "a"},
    "LoopB": {"$ref": "#/components/schemas/LoopA", "description": "b"},
    "a/b": {"description": "slash"},
    "t~": {"description": "tilde"},
    "List": [1],
    "Text": "x",
    "Missing": {"$ref": "#/components/schemas/Nothing"},
    "ToList": {"$ref": "#/components/schemas/List"},
    "ToText": {"$ref": "#/components/schemas/Text"},
    "Outside": {"$ref": "other.json#/x"},
    "Slash": {"$ref": "#/components/schemas/a~1b"},
    "SlashEscaped": {"$ref": "#/components/schemas/a%7E1b"},
    "Tilde": {"$ref": "#/components/schemas/t~0"},
    "Broken": {"$ref": "#/components/schemas/a%ZZb"}
  }}})");
  ASSERT_TRUE(doc);
  struct Case {
    const char* schema;
    const char* description;  // of the value reached
  };
  // An empty description stands for a reference that cannot be followed, where the starting value
  // itself must come back.
  const Case cases[] = {
      {"Start", "end"}, {"LoopA", "a"}, {"Slash", "slash"}, {"SlashEscaped", "slash"}, {"Tilde", "tilde"},
      {"Missing", ""},  {"ToList", ""}, {"ToText", ""},     {"Outside", ""},           {"Broken", ""},
  };
  for (const Case& c : cases) {
    const JsonNode* from = Schema(*doc, c.schema);
    const JsonNode* reached = doc->Resolve(from);
    ASSERT_NE(reached, nullptr) << c.schema;
    EXPECT_EQ(reached->Text("description"), c.description) << c.schema;
    // Text gives "" for any node without a description, so the pointer comparison is what proves
    // that the start was returned.
    if (std::string_view(c.description).empty()) {
      EXPECT_EQ(reached, from) << c.schema;
    }
  }
  EXPECT_EQ(doc->Resolve(nullptr), nullptr);
}

TEST(DocumentTest, TypeAndConstraintTexts) {
  std::string deep = R"({"type":"string"})";
  // Wraps the string in 22 arrays, just past the depth at which SchemaType stops.
  for (int i = 0; i < 22; ++i) deep = R"({"type":"array","items":)" + deep + "}";
  auto doc = Parsed(R"({"components": {"schemas": {
    "Profile": {"type": "object"},
    "State": {"type": "string", "enum": ["running", "stopped"]},
    "Grid": {"type": "array", "items": {"type": "array", "items": {"$ref": "#/components/schemas/Profile"}}},
    "Either": {"oneOf": [{"type": "string"}, {"type": "integer"}], "nullable": true},
    "Untyped": {"description": "x"},
    "All": {"allOf": [{"type": "string"}]},
    "Paged": {"type": "integer", "minimum": 1, "maximum": 200, "default": 50, "minLength": 3},
    "NoEnum": {"type": "string", "enum": [], "default": null},
    "Named": {"$ref": "#/components/schemas/State"},
    "Items": {"type": "array", "minItems": 1, "maxItems": 5, "items": {"type": "string"}},
    "Deep": )" + deep +
                    R"(
  }}})");
  ASSERT_TRUE(doc);
  struct Case {
    const char* schema;
    const char* type;
    const char* constraints;
  };
  // "Paged" also has "minLength", which is not among the limits shown, and "NoEnum" has an empty
  // enum, which adds nothing. "Named" takes its type text from the reference but its constraints
  // from the target.
  const Case cases[] = {
      {"Grid", "Profile[][]", ""},
      {"Either", "string | integer | null", ""},
      {"Untyped", "object", ""},
      {"All", "object", ""},
      {"Paged", "integer", "default: 50 · min: 1 · max: 200"},
      {"State", "string", R"("running" | "stopped")"},
      {"NoEnum", "string", "default: null"},
      {"Named", "State", R"("running" | "stopped")"},
      {"Items", "string[]", "minItems: 1 · maxItems: 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(doc->SchemaType(Schema(*doc, c.schema)), c.type) << c.schema;
    EXPECT_EQ(doc->Constraints(Schema(*doc, c.schema)), c.constraints) << c.schema;
  }
  const std::string deep_type = doc->SchemaType(Schema(*doc, "Deep"));
  EXPECT_TRUE(deep_type.starts_with("object[]")) << deep_type;
  // Depths 0 to 20 each add "[]", which makes 21 pairs; depth 21 returns "object" before the inner
  // string is reached. The length is 6 + 42 = 48.
  EXPECT_EQ(deep_type.size(), std::string("object").size() + 21 * 2);
}

TEST(DocumentTest, MediaExamplesAndRequestMedia) {
  auto doc = Parsed(R"({
    "components": {"examples": {"One": {"summary": "s", "value": {"n": 1}}}},
    "paths": {"/x": {
      "post": {"requestBody": {"content": {"application/json": {"example": {"own": true}}}}},
      "put": {"requestBody": {"content": {"text/plain": {}}}},
      "patch": {"requestBody": {"content": {"application/json": {
        "examples": {"empty": {"summary": "no value"}, "named": {"$ref": "#/components/examples/One"}}}}}},
      "delete": {"requestBody": {"content": {"application/json": {"schema": {"example": [1]}}}}}
    }}})");
  ASSERT_TRUE(doc);
  // Indices follow the document: 0 post, 1 put, 2 patch, 3 delete.
  const auto& e = doc->endpoints();
  EXPECT_EQ(doc->MediaExample(doc->RequestMedia(e[0]))->raw(), R"({"own": true})");
  EXPECT_EQ(doc->RequestMedia(e[1]), nullptr);
  // The first named example has no value and is passed over; the second is a reference that has to
  // be resolved.
  EXPECT_EQ(doc->MediaExample(doc->RequestMedia(e[2]))->raw(), R"({"n": 1})");
  EXPECT_EQ(doc->MediaExample(doc->RequestMedia(e[3]))->raw(), "[1]");
  EXPECT_EQ(doc->MediaExample(nullptr), nullptr);
}

TEST(DocumentTest, SearchAndReferenceCurl) {
  auto doc = Document::ReadEmbedded();
  ASSERT_TRUE(doc);
  // The spaces and capitals of the query check trimming and lower-casing.
  for (const Endpoint* e : FilterEndpoints(**doc, "  DELETE ")) {
    const std::string text = e->method + e->path + e->operation->Text("summary") + e->operation->Text("x-summary-en") +
                             e->operation->Text("description");
    // Leaves out the first letter so that both "Delete" and "delete" match without lower-casing
    // the text.
    EXPECT_TRUE(e->method == "DELETE" || text.find("elete") != std::string::npos) << e->Key();
  }
  EXPECT_GE(FilterEndpoints(**doc, "delete").size(), 5u);
  EXPECT_EQ(FilterEndpoints(**doc, "").size(), 44u);
  EXPECT_TRUE(FilterEndpoints(**doc, "no such endpoint").empty());
  for (const Endpoint* e : FilterEndpoints(**doc, "/proxies/")) EXPECT_NE(e->path.find("/proxies/"), std::string::npos);

  // Returns a reference, so an unknown key records a failure and falls back to the first endpoint
  // to have something to return.
  auto find = [&](std::string_view key) -> const Endpoint& {
    for (const Endpoint& e : (*doc)->endpoints()) {
      if (e.Key() == key) return e;
    }
    ADD_FAILURE() << key;
    return (*doc)->endpoints().front();
  };
  const std::string base = "http://127.0.0.1:9922";
  EXPECT_EQ(ReferenceCurl(**doc, find("PATCH:/api/v1/proxies/{id}"), base),
            "curl --fail-with-body -X PATCH \"http://127.0.0.1:9922/api/v1/proxies/${PROXY_ID}\" \\\n"
            "  -H \"Authorization: Bearer $WRENMOOR_TOKEN\" \\\n"
            "  -H 'Content-Type: application/json' \\\n"
            "  --data '{\"name\":\"Office SOCKS (backup)\"}'");
  // Neither a token line nor a body: this endpoint's effective security is empty and it has no
  // JSON request.
  EXPECT_EQ(ReferenceCurl(**doc, find("GET:/api/v1/health"), base),
            "curl --fail-with-body -X GET \"http://127.0.0.1:9922/api/v1/health\"");
  EXPECT_EQ(ReferenceCurl(**doc, find("GET:/api/v1/kernel-families/{family}/kernels/jobs/{job_id}"), base),
            "curl --fail-with-body -X GET "
            "\"http://127.0.0.1:9922/api/v1/kernel-families/${KERNEL_FAMILY}/kernels/jobs/${KERNEL_JOB_ID}\" \\\n"
            "  -H \"Authorization: Bearer $WRENMOOR_TOKEN\"");
  // The path holds both "/groups/" and "profiles"; the group variable must win.
  EXPECT_TRUE(
      ReferenceCurl(**doc, find("POST:/api/v1/groups/{id}/profiles"), base)
          .starts_with("curl --fail-with-body -X POST \"http://127.0.0.1:9922/api/v1/groups/${GROUP_ID}/profiles\""));

  auto quoted = Parsed(R"({"paths": {"/q": {"post": {"requestBody": {"content": {"application/json": {
    "example": {"name": "it's <b>"}}}}}}}})");
  EXPECT_EQ(ReferenceCurl(*quoted, quoted->endpoints()[0], "http://h"),
            "curl --fail-with-body -X POST \"http://h/q\" \\\n"
            "  -H 'Content-Type: application/json' \\\n"
            "  --data '{\"name\":\"it'\\''s \\u003cb\\u003e\"}'");
}

}  // namespace
}  // namespace wrenmoor::gui::apipage
