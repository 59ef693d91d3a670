// The page's actions against the real services: the edit guard, inline
// edits that keep other writers' changes, tags, stop, duplicate, delete,
// export, proxy checks and the batch operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/server.h"
#include "api/test_client.h"
#include "gui/profiles/page.h"
#include "gui/profiles/testing/page_fixture.h"
#include "proxy/engine/testing/peers.h"
#include "services/cookie_service.h"
#include "services/localapi/backend.h"
#include "services/probe_testutil.h"

namespace wrenmoor::gui::profiles {
namespace {

using testing::PageFixture;

class ActionsTest : public PageFixture {
 protected:
  // Inline edits mark busy_cells, and row actions such as stop or delete mark ui_status. The tests
  // rely on the marks being set before the action returns; otherwise a wait on this would end at
  // once.
  bool Idle() { return page_->busy_cells.empty() && page_->ui_status.empty(); }
  // Runs an action that reports through a completion and waits for it.
  base::Error Completed(const std::function<void(std::function<void(base::Error)>)>& action) {
    // Optional, since an empty error means success and must differ from no answer yet.
    std::optional<base::Error> got;
    action([&](base::Error e) { got = e; });
    EXPECT_TRUE(loop_.RunUntil([&] { return got.has_value(); }));
    // No answer becomes an error of its own, so a caller that expects success fails as well.
    return got.value_or(base::Error::New("no answer"));
  }
  base::Error Tags(const std::string& id, std::vector<std::string> tags) {
    return Completed([&](auto done) { page_->UpdateTags(id, tags, std::move(done)); });
  }
};

// The guard looks at two states: the transient one set on the page and the status in the loaded
// record. Queued, checking, launching and stopping block an edit of a stopped profile, deleting
// and duplicating do not, and a running record blocks it even while deleting.
TEST_F(ActionsTest, EditGuardRefusesBusyProfilesOnly) {
  const db::Profile p = Create("p");
  LoadPage();
  struct Case {
    std::string status;  // transient
    std::string stored;
    bool allowed;
  } cases[] = {{"", "stopped", true},
               {"queued", "stopped", false},
               {"checking", "stopped", false},
               {"launching", "stopped", false},
               {"stopping", "stopped", false},
               {"deleting", "stopped", true},
               {"duplicating", "stopped", true},
               {"", "running", false},
               {"deleting", "running", false}};
  for (const auto& c : cases) {
    page_->SetStatus(p.id, c.status);
    page_->Find(p.id)->status = c.stored;
    EXPECT_EQ(page_->CanEdit(p.id, false).allowed, c.allowed) << c.status << " " << c.stored;
  }
  EXPECT_EQ(page_->CanEdit("missing", true).profile, nullptr);

  // A rename of a running profile is refused with a toast and no write.
  page_->SetStatus(p.id, "");
  page_->Find(p.id)->status = "running";
  // The refusal happens within the call, so the checks need no run of the event loop.
  page_->UpdateName(p.id, "new");
  EXPECT_TRUE(page_->busy_cells.empty());
  EXPECT_TRUE(Toasted("error: Stop the running profile before changing its settings."));
  EXPECT_EQ(Stored(p.id).name, "p");
}

TEST_F(ActionsTest, InlineEditsChangeOnlyTheirFieldOfTheStoredProfile) {
  const db::Group g = Group("g");
  // Starts with an inline endpoint, so that clearing the proxy below has something to remove.
  const db::Profile p = Create("old", [](db::Profile& r) {
    r.proxy = db::ProxyEndpoint{{R"({"scheme":"socks5","host":"127.0.0.1","port":9})"}};
  });
  LoadPage();
  // Another writer changes the notes after the list was loaded.
  ASSERT_TRUE(profile_service_->PatchProfile(p.id, [](db::Profile& r) {
    // Goes past the page, whose record still has the notes it loaded; a rename that wrote that
    // whole record back would lose this text.
    r.notes = "from elsewhere";
    return base::Error();
  }));
  page_->UpdateName(p.id, "renamed");
  EXPECT_TRUE(page_->busy_cells.contains(p.id));
  ASSERT_TRUE(loop_.RunUntil([&] { return Idle(); }));
  EXPECT_TRUE(Toasted("success: Name updated"));
  EXPECT_EQ(Stored(p.id).name, "renamed");
  EXPECT_EQ(Stored(p.id).notes, "from elsewhere");
  // The page takes over the stored profile after its write, so it shows the other writer's notes
  // without a reload.
  EXPECT_EQ(page_->Find(p.id)->notes, "from elsewhere");

  page_->UpdateNotes(p.id, "mine");
  ASSERT_TRUE(loop_.RunUntil([&] { return Toasted("success: Notes saved"); }));
  page_->UpdateGroup(p.id, g.ID);
  ASSERT_TRUE(loop_.RunUntil([&] { return Toasted("success: Group updated"); }));
  EXPECT_EQ(Stored(p.id).group_id, g.ID);
  EXPECT_EQ(Stored(p.id).name, "renamed");
  // Clearing the saved proxy clears the inline endpoint too.
  page_->UpdateProxy(p.id, std::nullopt);
  ASSERT_TRUE(loop_.RunUntil([&] { return Toasted("success: Proxy updated"); }));
  EXPECT_FALSE(Stored(p.id).proxy);
  EXPECT_FALSE(page_->Find(p.id)->proxy);
  EXPECT_EQ(Stored(p.id).notes, "mine");

  // A refused write leaves the page's record.
  page_->UpdateGroup(p.id, "no-such-group");
  // The page must be idle and the newest toast an error, because the success toasts of the earlier
  // edits are still in the list.
  ASSERT_TRUE(loop_.RunUntil([&] { return Idle() && Toasts().back().starts_with("error: "); }));
  EXPECT_EQ(page_->Find(p.id)->group_id, g.ID);
}

// A REST client on the loopback server over the same services changes the
// notes while the list holds the copy it loaded; a rename from the list
// keeps them.
TEST_F(ActionsTest, NotesChangedOverRestSurviveARename) {
  const db::Profile p = Create("old", [](db::Profile& r) { r.notes = "loaded"; });
  LoadPage();
  // Declared ahead of the server whose backend is built over it, so it is destroyed after the
  // server.
  services::CookieService cookies(*db_, dir_.path(), browser_.get());
  api::ServerConfig config;
  // Port 0 lets the system choose a free port, so the request below asks the server for the
  // number.
  config.port = 0;
  config.backend =
      services::localapi::NewLocalAPIBackend(*profile_service_, *proxy_service_, *group_service_, *browser_, cookies);
  config.runner = services::localapi::NewLocalAPILauncher(*browser_);
  auto server = std::make_unique<api::Server>(std::move(config));
  server->SetToken(api::testing::kToken);
  ASSERT_FALSE(server->RebindAddress("127.0.0.1", 0));
  const api::testing::HttpResult patched = api::testing::Send(
      {.method = "PATCH",
       .url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/v1/profiles/" + p.id,
       .headers = {std::string("Authorization: Bearer ") + api::testing::kToken, "Content-Type: application/json"},
       .body = R"({"notes":"from REST"})"});
  ASSERT_EQ(patched.status, 200) << patched.body;
  ASSERT_EQ(Stored(p.id).notes, "from REST");
  EXPECT_EQ(page_->Find(p.id)->notes, "loaded") << "the list has not reloaded";

  page_->UpdateName(p.id, "renamed");
  ASSERT_TRUE(loop_.RunUntil([&] { return Idle() && Toasted("success: Name updated"); }));
  EXPECT_EQ(Stored(p.id).name, "renamed");
  EXPECT_EQ(Stored(p.id).notes, "from REST");
  // The rename brings the new notes to the page, since the list was not loaded again.
  EXPECT_EQ(page_->Find(p.id)->notes, "from REST");
  // Takes the server down before the services its backend was built over.
  server.reset();
}

TEST_F(ActionsTest, TagsAreCleanedAndADeletedTagLeavesTheFilter) {
  const db::Profile p = Create("p");
  const db::Profile q = Create("q", [](db::Profile& r) { r.tags = std::vector<std::string>{"b", "x"}; });
  LoadPage();
  // The space in " a" is trimmed, which makes it a second "a", and one of the two is dropped.
  const base::Error saved = Tags(p.id, {"a", " a", "b"});
  EXPECT_FALSE(saved) << saved.message();
  EXPECT_EQ(Stored(p.id).tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page_->AllTags(), (std::vector<std::string>{"a", "b", "x"}));
  EXPECT_EQ(page_->TagUsages(), (std::vector<TagUsage>{{"a", 1}, {"b", 2}, {"x", 1}}));

  // A running profile's tags are refused by the stored status.
  ASSERT_FALSE(db_->Exec("UPDATE profiles SET status = 'running' WHERE id = ?", q.id));
  // The status went straight into the database and the page was not reloaded, so the refusal has
  // to come from the stored row.
  EXPECT_EQ(Tags(q.id, {"z"}).message(), "Stop the running profile before changing its settings.");
  EXPECT_EQ(Tags("missing", {"z"}).message(), "Profile not found. Refresh the list.");

  // p has a and b, q has b and x. One match means a profile needs both filter tags, as a match on
  // either would give two.
  page_->filter_tags = {"b", "x"};
  EXPECT_EQ(page_->Filtered().size(), 1u);
  EXPECT_FALSE(Completed([&](auto done) { page_->DeleteTag("b", std::move(done)); }));
  // The count includes q although it is running: removing a tag from the whole list is not held
  // back by the edit guard.
  EXPECT_TRUE(Toasted("success: Tag “b” removed from 2 environments"));
  // A tag that no profile has would leave the list empty, so it goes from the filter as well and q
  // still matches on x.
  EXPECT_EQ(page_->filter_tags, std::vector<std::string>{"x"});
  EXPECT_EQ(page_->AllTags(), (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(page_->Filtered().size(), 1u);
}

TEST_F(ActionsTest, StopDuplicateAndRemove) {
  const db::Profile p = Create("Shop");
  LoadPage();
  // The runtime and the page's record are put into the running state separately; the test sets
  // both so that they agree.
  runtime_->Run(p.id);
  page_->Find(p.id)->status = "running";
  page_->Stop(p.id);
  EXPECT_EQ(page_->ui_status[p.id], "stopping");
  ASSERT_TRUE(loop_.RunUntil([&] { return Idle(); }));
  EXPECT_EQ(page_->Find(p.id)->status, "stopped");
  EXPECT_TRUE(Toasted("success: \"Shop\" stopped"));
  // A failed stop of a profile that no longer runs shows it stopped.
  runtime_->stop_error_ = base::Error::New("kernel did not answer");
  runtime_->Run(p.id);
  page_->Find(p.id)->status = "running";
  page_->Stop(p.id);
  ASSERT_TRUE(loop_.RunUntil([&] { return Idle(); }));
  EXPECT_EQ(page_->Find(p.id)->status, "stopped");
  EXPECT_TRUE(Toasts().back().starts_with("error: ")) << Toasts().back();
  runtime_->stop_error_ = {};

  page_->Duplicate(p.id);
  EXPECT_EQ(page_->ui_status[p.id], "duplicating");
  ASSERT_TRUE(loop_.RunUntil([&] { return Idle(); }));
  ASSERT_EQ(page_->profiles.size(), 2u);
  // The copy goes in at the front of the list, where the next step picks up its id.
  EXPECT_EQ(page_->profiles.front().name, "Shop (copy)");
  EXPECT_TRUE(Toasted("success: \"Shop\" duplicated"));

  const std::string copy = page_->profiles.front().id;
  page_->selected[copy] = true;
  page_->Remove(copy);
  ASSERT_TRUE(loop_.RunUntil([&] { return Idle(); }));
  EXPECT_EQ(page_->profiles.size(), 1u);
  EXPECT_FALSE(page_->selected.contains(copy));
  EXPECT_TRUE(Toasted("success: \"Shop (copy)\" deleted"));

  // No kernel binding: no duplicate, launch or edit.
  page_->Find(p.id)->kernel_family = "unknown-family";
  page_->Duplicate(p.id);
  page_->LaunchOne(p.id);
  page_->Edit(p.id);
  // Idle with no run of the loop: the three actions gave up without leaving a mark on the row.
  EXPECT_TRUE(Idle());
  const auto toasts = Toasts();
  EXPECT_EQ(std::count(toasts.begin(), toasts.end(), "error: This environment uses an unsupported browser kernel."), 3);
}

TEST_F(ActionsTest, BatchDeleteSkipsBusyAndKeepsFailuresSelected) {
  const db::Profile running = Create("running");
  const db::Profile refused = Create("refused");
  const db::Profile fine = Create("fine");
  LoadPage();
  // Only the page's record is set to running, which is enough for the batch to leave this row out;
  // hence the toast for 2 of the 3 selected profiles.
  page_->Find(running.id)->status = "running";
  for (const auto& p : page_->profiles) page_->selected[p.id] = true;
  // The store refuses to delete one of them.
  ASSERT_FALSE(db_->Exec("CREATE TRIGGER keep BEFORE DELETE ON profiles WHEN old.id = '" + refused.id +
                         "' BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  // SQLite aborts the delete of the refused row through the trigger, so one real failure stands
  // beside one success in the same batch.
  page_->BatchRemove();
  EXPECT_TRUE(Toasted("loading: Deleting 2 profiles…"));
  EXPECT_EQ(page_->ui_status[fine.id], "deleting");
  ASSERT_TRUE(loop_.RunUntil([&] { return Idle(); }));
  EXPECT_EQ(page_->Find(fine.id), nullptr);
  EXPECT_NE(page_->Find(refused.id), nullptr);
  // Rows that were skipped or failed stay selected, ready for another try; the deleted one loses
  // its entry.
  EXPECT_TRUE(page_->selected.contains(refused.id));
  EXPECT_TRUE(page_->selected.contains(running.id));
  EXPECT_FALSE(page_->selected.contains(fine.id));
  EXPECT_TRUE(Toasted("success: 1 profile deleted"));
  EXPECT_TRUE(Toasted("error: Could not delete 1 profiles. Ensure they are stopped and retry."));
  EXPECT_EQ(dismissed_.size(), 1u);

  page_->selected = {{running.id, true}};
  page_->BatchRemove();
  EXPECT_TRUE(Toasted("error: Stop the selected profiles before deleting them."));
}

TEST_F(ActionsTest, ExportProposesAFileNameAndWritesTheChosenPath) {
  const db::Profile p = Create("p");
  LoadPage();
  std::vector<std::string> proposed;
  // Keeps the completion of the save dialog, so that the test decides when it is answered and with
  // which path.
  std::function<void(base::Result<std::string>)> answer;
  PageEnv env = Env();
  env.save_path = [&](std::string_view title, std::string_view name, auto done) {
    EXPECT_EQ(title, "Export Configuration");
    proposed.emplace_back(name);
    answer = std::move(done);
  };
  // The environment is moved into the page when it is built, so a changed save_path needs a new
  // page and a fresh load.
  page_ = std::make_unique<ProfilesPage>(std::move(env));
  LoadPage();
  page_->ExportConfiguration(p.id);
  page_->ExportConfiguration(p.id);  // one at a time
  // One proposal for two calls: the second is ignored while the first still waits for a path.
  ASSERT_EQ(proposed, std::vector<std::string>{"profile-" + std::to_string(p.display_id) + ".json"});
  const std::size_t toasts = Toasts().size();
  answer(std::string());  // cancelled
  // Cancelling must free the entry, or the next export of this profile would be ignored as a
  // repeat.
  EXPECT_FALSE(page_->exports.contains(p.id));
  EXPECT_EQ(Toasts().size(), toasts);

  const std::string path = (std::filesystem::path(dir_.path()).parent_path() / "exported-config.json").string();
  page_->ExportConfiguration(p.id);
  answer(path);
  EXPECT_TRUE(Toasted("loading: Exporting configuration…"));
  ASSERT_TRUE(loop_.RunUntil([&] { return !page_->exports.contains(p.id); }));
  EXPECT_TRUE(Toasted("success: Configuration exported")) << Toasts().back();
  EXPECT_TRUE(std::filesystem::exists(path));
  std::filesystem::remove(path);

  // Without a display number the name falls back to a fixed one instead of ending in 0.
  page_->Find(p.id)->display_id = 0;
  page_->ExportConfiguration(p.id);
  EXPECT_EQ(proposed.back(), "profile-config.json");
}

TEST_F(ActionsTest, ProxyCheckWithoutAProxyFails) {
  const db::Profile p = Create("p");
  LoadPage();
  page_->CheckProxy(p.id);
  page_->CheckProxy(p.id);  // one at a time
  EXPECT_TRUE(page_->proxy_checks.contains(p.id));
  ASSERT_TRUE(loop_.RunUntil([&] { return page_->proxy_checks.empty(); }));
  const auto toasts = Toasts();
  EXPECT_EQ(std::count(toasts.begin(), toasts.end(), "loading: Checking proxy…"), 1);
  EXPECT_TRUE(Toasts().back().starts_with("error: ")) << Toasts().back();
  EXPECT_EQ(dismissed_.size(), 1u);
}

// A profile's own SOCKS5 endpoint on microsocks, checked against the
// loopback trace page: the exit IP is kept for that proxy setup.
TEST_F(ActionsTest, ProxyCheckThroughMicrosocksKeepsTheInlineResult) {
  services::testing::ProbeServer trace(
      [](const proxy::testing::Request&) { return proxy::testing::Reply{.body = "fl=1\nip=81.2.69.160\nloc=GB\n"}; });
  proxy::engine::testing::Peer microsocks;
  const std::uint16_t port = proxy::engine::testing::FreePort();
  std::string error;
  ASSERT_TRUE(microsocks.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port, &error)) << error;
  const db::Profile p = Create("p", [&](db::Profile& r) {
    r.proxy = db::ProxyEndpoint{{R"({"scheme":"socks5","host":"127.0.0.1","port":)" + std::to_string(port) + "}"}};
  });
  LoadPage();
  page_->CheckProxy(p.id);
  ASSERT_TRUE(loop_.RunUntil([&] { return page_->proxy_checks.empty(); }));
  ASSERT_TRUE(Toasts().back().starts_with("success: ")) << Toasts().back();
  EXPECT_NE(Toasts().back().find("81.2.69.160"), std::string::npos) << Toasts().back();
  ASSERT_TRUE(page_->inline_checks.contains(p.id));
  EXPECT_EQ(page_->inline_checks[p.id].result.ip, "81.2.69.160");
  EXPECT_EQ(page_->inline_checks[p.id].signature, InlineSignature(*page_->Find(p.id)));
  EXPECT_GE(trace.TraceRequests(), 1u);

  // With microsocks gone the check fails: it went through the proxy.
  microsocks.Stop();
  page_->CheckProxy(p.id);
  ASSERT_TRUE(loop_.RunUntil([&] { return page_->proxy_checks.empty(); }));
  EXPECT_TRUE(Toasts().back().starts_with("error: ")) << Toasts().back();
}

TEST_F(ActionsTest, BatchLaunchAndStopTakeTheSelectedRowsOfThePage) {
  const db::Profile a = Create("a");
  const db::Profile b = Create("b");
  const db::Profile c = Create("c");
  LoadPage();
  page_->Find(b.id)->status = "running";
  runtime_->Run(b.id);
  page_->selected = {{a.id, true}, {b.id, true}, {c.id, true}};
  // Only a and b are on the visible page.
  std::vector<const db::Profile*> rows = {page_->Find(a.id), page_->Find(b.id)};
  // c is selected but not among the rows, and a is among them but not running, so b is the only
  // one to stop. The pointers refer to the page's own records, so no reload may come between.
  page_->BatchStop(rows);
  EXPECT_EQ(page_->ui_status[b.id], "stopping");
  EXPECT_FALSE(page_->ui_status.contains(a.id));
  ASSERT_TRUE(loop_.RunUntil([&] { return Idle(); }));
  EXPECT_EQ(page_->Find(b.id)->status, "stopped");
}

}  // namespace
}  // namespace wrenmoor::gui::profiles
