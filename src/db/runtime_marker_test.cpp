#include "db/runtime_marker.h"

#include <gtest/gtest.h>

namespace wrenmoor::db {
namespace {

// A marker of exactly n bytes: the object followed by blanks.
std::string Padded(std::size_t n) {
  std::string text = R"({"profile_id":"p"})";
  text.resize(n, ' ');
  return text;
}

TEST(RuntimeMarker, Decoding) {
  struct Case {
    std::string text;
    std::optional<MarkerDecodeError> error;
    RuntimeMarker want;
  };
  const Case cases[] = {
      {R"({"profile_dir":"/d/p","user_id":"9","profile_id":"p","ready":true})", {}, {"p", "/d/p", "9", true}},
      {" \n{\"ready\":true}\r\n\t ", {}, {"", "", "", true}},
      {R"({"Profile_ID":"p","READY":false})", {}, {"p", "", "", false}},
      {R"({"user_id":null})", {}, {}},
      {"null", {}, {}},
      {R"({"profile_id":"p","extra":1})", MarkerDecodeError::kInvalid, {}},
      {R"({"user_id":9})", MarkerDecodeError::kInvalid, {}},
      {R"({"ready":"true"})", MarkerDecodeError::kInvalid, {}},
      {R"(["p"])", MarkerDecodeError::kInvalid, {}},
      {R"({"profile_id":"p")", MarkerDecodeError::kInvalid, {}},
      {"", MarkerDecodeError::kInvalid, {}},
      {R"({"profile_id":"p"}{})", MarkerDecodeError::kExtraData, {}},
      {R"({"profile_id":"p"} x)", MarkerDecodeError::kExtraData, {}},
      {R"({"extra":1} x)", MarkerDecodeError::kInvalid, {}},
      {"{\"user_id\":\"9\xff\"}", {}, {"", "", "9\xEF\xBF\xBD", false}},
      // No longer than a marker file may be, nested no deeper than the limit.
      {Padded(kMaxRuntimeMarkerSize), {}, {"p", "", "", false}},
      {Padded(kMaxRuntimeMarkerSize + 1), MarkerDecodeError::kInvalid, {}},
      {R"({"profile_id":"p"} )" + std::string(2000, '['), MarkerDecodeError::kInvalid, {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeRuntimeMarker(c.text);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), *c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->profile_id, c.want.profile_id) << c.text;
    EXPECT_EQ(got->profile_dir, c.want.profile_dir) << c.text;
    EXPECT_EQ(got->user_id, c.want.user_id) << c.text;
    EXPECT_EQ(got->ready, c.want.ready) << c.text;
  }
}

TEST(RuntimeMarker, EncodesTheFourMembersInOrder) {
  RuntimeMarker m{"p", "/d/p", "9", true};
  std::string text = EncodeRuntimeMarker(m);
  EXPECT_EQ(text, R"({"profile_dir":"/d/p","user_id":"9","profile_id":"p","ready":true})");
  auto back = DecodeRuntimeMarker(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->profile_dir, "/d/p");
  EXPECT_EQ(back->ready, true);
}

TEST(RuntimeMarker, ProfileDirNames) {
  const std::pair<std::string, bool> cases[] = {
      {"3f0c2a3e-1b7d-4c55-9a8e-2f5d6c7b8a90", true},
      {"plain", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {"a\\b", false},
      {"c:x", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(IsSafeProfileDirName(id), ok) << id;
}

}  // namespace
}  // namespace wrenmoor::db
