// A fresh database in a temporary directory for the repository tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.h"
#include "db/extensions.h"
#include "db/profiles.h"
#include "db/testing/testutil.h"

namespace wrenmoor::db::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen(const Options& options = {}) {
    if (db_) {
      ASSERT_TRUE(db_->Close().ok());
    }
    db_.reset();
    auto opened = DB::Open(dir_.path(), options);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = std::move(*opened);
  }

  static Profile NewProfile(const std::string& name) {
    Profile p;
    p.name = name;
    p.kernel_family = "larkspire-132";
    return p;
  }

  Profile Created(const std::string& name) {
    Profile p = NewProfile(name);
    auto err = Profiles(*db_).CreateProfile(p);
    EXPECT_TRUE(err.ok()) << err.message();
    return p;
  }

  Extension CreatedExtension(const std::string& name, const std::string& type = "") {
    Extension e;
    e.name = name;
    e.path = "/ext/" + name;
    e.browser_type = type;
    auto err = Extensions(*db_).CreateExtension(e);
    EXPECT_TRUE(err.ok()) << err.message();
    return e;
  }

  std::int64_t Count(const std::string& sql) {
    auto n = db_->WithConn([&](Conn& c) { return c.QueryInt64(sql); });
    EXPECT_TRUE(n.has_value()) << sql;
    return n ? n->value_or(-1) : -1;
  }

  std::string Text(const std::string& sql) {
    auto s = db_->WithConn([&](Conn& c) { return c.QueryText(sql); });
    EXPECT_TRUE(s.has_value()) << sql;
    return s && *s ? **s : "<none>";
  }

  void Exec(const std::string& sql) {
    auto err = db_->Exec(sql);
    ASSERT_TRUE(err.ok()) << sql << ": " << err.message();
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
};

}  // namespace wrenmoor::db::testing
