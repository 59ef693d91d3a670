#include "db/display_numbers.h"

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/errors.h"
#include "db/runtime_marker.h"
#include "db/testing/store_fixture.h"
#include "db/testing/testutil.h"

namespace wrenmoor::db {
namespace {

using testing::TempDir;

TEST(SequenceText, CounterAndUserNumbers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> counter;
    std::optional<std::int64_t> user;
  };
  const Case cases[] = {
      {"0", 0, std::nullopt},
      {"7", 7, 7},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", std::nullopt, 2147483648},
      {"9223372036854775807", std::nullopt, INT64_MAX},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"007", std::nullopt, std::nullopt},
      {"+3", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSequenceCounter(c.text), c.counter) << c.text;
    EXPECT_EQ(ParseUserNumber(c.text), c.user) << c.text;
  }
}

TEST(SequenceText, NextFreeSkipsUsedAndStopsAtTheLimit) {
  auto used = [](std::initializer_list<std::int64_t> ns) {
    std::vector<std::int64_t> v(ns);
    return [v](std::int64_t n) { return std::find(v.begin(), v.end(), n) != v.end(); };
  };
  EXPECT_EQ(NextFreeSequence(0, used({})), 1);
  EXPECT_EQ(NextFreeSequence(4, used({5, 6})), 7);
  EXPECT_EQ(NextFreeSequence(2147483646, used({})), 2147483647);
  EXPECT_EQ(NextFreeSequence(2147483647, used({})), std::nullopt);
  EXPECT_EQ(NextFreeSequence(2147483646, used({2147483647})), std::nullopt);
}

TEST(SequenceText, RuntimeIdentityDecoding) {
  struct Case {
    const char* json;
    bool ok;
    const char* profile_id;
    const char* user_id;
  };
  const Case cases[] = {
      {R"({"profile_id":"p","user_id":"3","ready":true,"profile_dir":"/x"})", true, "p", "3"},
      {R"({"PROFILE_ID":"p","User_Id":"3"})", true, "p", "3"},
      {R"({"user_id":"3","user_id":"4"})", true, "", "4"},
      {R"({"profile_id":null})", true, "", ""},
      {"null", true, "", ""},
      {R"({"user_id":3})", false, "", ""},
      {R"(["p","3"])", false, "", ""},
      {R"({"user_id":"3"} x)", false, "", ""},
      {"{", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeRuntimeIdentity(c.json);
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (!got) continue;
    EXPECT_EQ(got->profile_id, c.profile_id) << c.json;
    EXPECT_EQ(got->user_id, c.user_id) << c.json;
  }
}

class SequenceTest : public testing::StoreTest {
 protected:
  base::Result<std::int64_t> Next() {
    return db_->InTx([](Tx& tx) { return NextProfileSequence(tx.conn()); });
  }
  void Set(const std::string& key, const std::string& value) { ASSERT_TRUE(db_->SetSetting(key, value).ok()); }
  std::string Runtime(const std::string& id, const std::string& user) {
    return R"({"profile_dir":"/p/)" + id + R"(","user_id":")" + user + R"(","profile_id":")" + id +
           R"(","ready":true})";
  }
};

TEST_F(SequenceTest, CountsFromOneAndKeepsTheCounter) {
  EXPECT_EQ(Next().value_or(-1), 1);
  EXPECT_EQ(Next().value_or(-1), 2);
  EXPECT_EQ(db_->GetSetting("larkspire_runtime_counter_v2").value_or(""), "2");
}

TEST_F(SequenceTest, SkipsNumbersHeldByRuntimeIdentities) {
  Set("larkspire_runtime_counter_v2", "4");
  Set("larkspire_runtime:abc", Runtime("abc", "5"));
  EXPECT_EQ(Next().value_or(-1), 6);
  EXPECT_EQ(Next().value_or(-1), 7);
}

TEST_F(SequenceTest, SkipsNumbersHeldByDisplayIDsAboveTheCounter) {
  ASSERT_TRUE(db_->Exec("INSERT INTO profiles (id, name, kernel_family) VALUES ('a','a','k')").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO profile_display_ids (display_id, profile_id) VALUES (1,'a')").ok());
  EXPECT_EQ(Next().value_or(-1), 2);
}

TEST_F(SequenceTest, RolledBackReservationIsGivenBack) {
  auto err = db_->InTx([](Tx& tx) -> base::Error {
    auto n = NextProfileSequence(tx.conn());
    if (!n) return n.error();
    return base::Error::New("abandon");
  });
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(Next().value_or(-1), 1);
}

TEST_F(SequenceTest, RefusesBadCountersAndIdentities) {
  struct Case {
    std::string key, value, message;
  };
  const Case cases[] = {
      {"larkspire_runtime_counter_v2", "007", "invalid native profile sequence counter"},
      {"larkspire_runtime_counter_v2", "+3", "invalid native profile sequence counter"},
      {"larkspire_runtime_counter_v2", "-1", "invalid native profile sequence counter"},
      {"larkspire_runtime_counter_v2", "2147483648", "invalid native profile sequence counter"},
      {"larkspire_runtime_counter_v2", "2147483647", "native profile sequences exhausted"},
      {"larkspire_runtime:x", "{", "invalid native profile identity"},
      {"larkspire_runtime:x", R"({"profile_id":"y","user_id":"3"})", "invalid or duplicate native profile sequence"},
      {"larkspire_runtime:x", R"({"profile_id":"x","user_id":"03"})", "invalid or duplicate native profile sequence"},
      {"larkspire_runtime:", R"({"profile_id":"","user_id":"3"})", "invalid or duplicate native profile sequence"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto db = DB::Open(dir.path());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->SetSetting(c.key, c.value).ok());
    auto n = (*db)->InTx([](Tx& tx) { return NextProfileSequence(tx.conn()); });
    ASSERT_FALSE(n.has_value()) << c.value;
    EXPECT_TRUE(n.error().Is(ErrUnsupportedSchema)) << c.value;
    EXPECT_EQ(n.error().message(), ErrUnsupportedSchema.message() + ": " + c.message) << c.value;
  }
}

TEST_F(SequenceTest, ExhaustedWhenTheLastNumberIsHeld) {
  Set("larkspire_runtime_counter_v2", "2147483646");
  Set("larkspire_runtime:abc", Runtime("abc", "2147483647"));
  auto n = Next();
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().message().find("native profile sequences exhausted"), std::string::npos);
}

TEST_F(SequenceTest, DuplicateRuntimeNumbersAreRefused) {
  Set("larkspire_runtime:a", Runtime("a", "3"));
  Set("larkspire_runtime:b", Runtime("b", "3"));
  auto n = Next();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrUnsupportedSchema));
  auto native = db_->InTx([](Tx& tx) { return NativeProfileSequences(tx.conn()); });
  EXPECT_FALSE(native.has_value());
}

TEST_F(SequenceTest, NativeIdentitiesByProfile) {
  Set("larkspire_runtime:a", Runtime("a", "3"));
  Set("larkspire_runtime:b", Runtime("b", "8"));
  Set("larkspire_runtime_counter_v2", "1");  // not an identity row
  auto native = db_->InTx([](Tx& tx) { return NativeProfileSequences(tx.conn()); });
  ASSERT_TRUE(native.has_value()) << native.error().message();
  EXPECT_EQ(*native, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 8}}));
}

TEST_F(SequenceTest, RuntimeIdentityTakesTheDisplayNumberOrDrawsOne) {
  ASSERT_TRUE(db_->Exec("INSERT INTO profiles (id, name, kernel_family) VALUES ('a','a','k'), ('b','b','k')").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO profile_display_ids (display_id, profile_id) VALUES (3,'a')").ok());
  Set("larkspire_runtime_counter_v2", "3");
  auto reserve = [&](const std::string& id) {
    return db_->InTx([&](Tx& tx) { return ReserveRuntimeIdentity(tx.conn(), id, "/data/profiles/" + id, false); });
  };

  auto a = reserve("a");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->user_id, "3");
  EXPECT_EQ(db_->GetSetting("larkspire_runtime:a").value_or(""),
            R"({"profile_dir":"/data/profiles/a","user_id":"3","profile_id":"a","ready":false})");

  auto b = reserve("b");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->user_id, "4") << "drawn from the sequence";
  EXPECT_EQ(db_->GetSetting("larkspire_runtime_counter_v2").value_or(""), "4");

  auto again = reserve("b");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->user_id, "4") << "an existing identity is kept";
  EXPECT_EQ(Next().value_or(-1), 5);
}

TEST_F(SequenceTest, RuntimeIdentityRefusesADisplayNumberHeldElsewhere) {
  ASSERT_TRUE(db_->Exec("INSERT INTO profiles (id, name, kernel_family) VALUES ('a','a','k')").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO profile_display_ids (display_id, profile_id) VALUES (2,'a')").ok());
  Set("larkspire_runtime:z", Runtime("z", "2"));
  auto r = db_->InTx([](Tx& tx) { return ReserveRuntimeIdentity(tx.conn(), "a", "/p/a", true); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrUnsupportedSchema));
  EXPECT_EQ(db_->GetSetting("larkspire_runtime:a").value_or("?"), "");
}

}  // namespace
}  // namespace wrenmoor::db
