// The page's rules against the real API service, REST server and request
// log on loopback; background jobs run when the test lets them.
#include "gui/apipage/page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "api/openapi_document.h"
#include "base/files.h"
#include "gui/apipage/call_log.h"
#include "gui/apipage/json.h"
#include "gui/apipage/testing/api_peer.h"
#include "locales/current_locale.h"

namespace wrenmoor::gui::apipage {
namespace {

using namespace std::chrono_literals;

// Jobs wait until the test runs them, oldest first.
class ManualJobs : public JobRunner {
 public:
  // Only queues the work, which lets a test look at the page between a click and its result.
  void Start(std::function<std::function<void()>()> work) override { works.push_back(std::move(work)); }
  // Hands out the oldest job without running it, so a test can place work and completion on
  // threads and in an order of its choice. The queue must not be empty.
  std::function<std::function<void()>()> Take() {
    auto w = std::move(works.front());
    works.pop_front();
    return w;
  }
  // The first call after Take runs the work, the second its completion, both on the test's thread.
  void RunNext() { Take()()(); }
  // Also runs jobs that completions add on the way.
  void RunAll() {
    while (!works.empty()) RunNext();
  }
  std::deque<std::function<std::function<void()>()>> works;
};

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    locales::SetLocale("en");
    // The flag is read at each call, so a test can let the first token succeed and a later one
    // fail.
    peer_ = std::make_unique<testing::ApiPeer>([this]() -> base::Result<std::string> {
      if (token_fails_) return base::Fail(base::Error::New("no randomness"));
      return services::GenerateAPIToken();
    });
    ASSERT_TRUE(peer_->service());
    port_ = peer_->port();
    PageEnv env;
    env.service = peer_->service();
    env.jobs = &jobs_;
    env.now = [this] { return now_; };
    env.redraw_after = [this](std::chrono::milliseconds d) { redraws_.push_back(d); };
    env.toast = [this](std::string_view kind, std::string_view text) {
      toasts_.push_back(std::string(kind) + ": " + std::string(text));
    };
    env.write_text = [this](const std::string& text) {
      clipboard_ = text;
      return base::Error();
    };
    // In mangled mode "text" reads back as "text!", which the page must take for a failed copy.
    env.read_text = [this] { return clipboard_mangled_ ? clipboard_ + "!" : clipboard_; };
    page_ = std::make_unique<ApiPage>(std::move(env));
  }
  void TearDown() override {
    // The page goes first because it holds a plain pointer to the peer's service.
    page_.reset();
    peer_.reset();
    locales::SetLocale("");
  }
  void LoadPage() {
    page_->Load();
    jobs_.RunAll();
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(page_->state);
  }
  // "enabled" is a toggle, so this turns the server on only because it starts out stopped.
  void Enable() {
    LoadPage();
    page_->Mutate("enabled");
    jobs_.RunAll();
    ASSERT_TRUE(page_->state->running) << page_->err;
  }
  long Get(const std::string& path, int port = 0) { return peer_->Get(path, page_->token, port); }

  std::unique_ptr<testing::ApiPeer> peer_;
  int port_ = 0;
  bool token_fails_ = false;
  ManualJobs jobs_;
  // Starts at the real time and then moves only when a test moves it.
  base::Time now_ = base::Time::Now();
  std::vector<std::chrono::milliseconds> redraws_;
  std::vector<std::string> toasts_;
  std::string clipboard_;
  bool clipboard_mangled_ = false;
  std::unique_ptr<ApiPage> page_;
};

// The first call sets `mutation` before its job runs, and that alone turns the second away.
TEST_F(PageTest, TwoQuickSwitchClicksStartOneChange) {
  LoadPage();
  EXPECT_FALSE(page_->state->running);
  EXPECT_EQ(page_->port_draft, std::to_string(port_));
  EXPECT_EQ(page_->token.size(), 64u);
  page_->Mutate("enabled");
  page_->Mutate("enabled");
  EXPECT_EQ(page_->mutation, "enabled");
  ASSERT_EQ(jobs_.works.size(), 1u);
  page_->Load();  // refused while a change runs
  EXPECT_EQ(jobs_.works.size(), 1u);
  jobs_.RunAll();
  EXPECT_TRUE(page_->state->running);
  EXPECT_EQ(toasts_, (std::vector<std::string>{"success: REST API started"}));
  EXPECT_EQ(Get("/api/v1/health"), 200);
  EXPECT_EQ(Get("/api/v1/openapi.json"), 200);
}

TEST_F(PageTest, PortDraftsMoveTheServer) {
  Enable();
  const int other = testing::FreePort();
  struct Case {
    std::string draft;
    bool starts;
  };
  // In order: too low, trailing letter, one above 65535, leading space, plus sign, nothing, and
  // the port already in use by the page. Each is refused before a job exists.
  const Case cases[] = {{"80", false},
                        {"1024x", false},
                        {"65536", false},
                        {" 1024", false},
                        {"+1024", false},
                        {"", false},
                        {std::to_string(port_), false}};
  for (const Case& c : cases) {
    page_->port_draft = c.draft;
    page_->Mutate("port");
    EXPECT_TRUE(jobs_.works.empty()) << c.draft;
  }
  page_->port_draft = std::to_string(other);
  page_->Mutate("port");
  ASSERT_EQ(jobs_.works.size(), 1u);
  jobs_.RunAll();
  EXPECT_EQ(page_->state->port, other);
  EXPECT_EQ(page_->port_draft, std::to_string(other));
  EXPECT_EQ(Get("/api/v1/health", other), 200);
  EXPECT_EQ(toasts_.back(), "success: Port updated");

  // The first host is the current one and so no change; the other two are not among the two
  // accepted addresses.
  for (const char* host : {"127.0.0.1", "10.0.0.1", ""}) {
    page_->Mutate("listen_host", host);
    EXPECT_TRUE(jobs_.works.empty()) << host;
  }
  page_->Mutate("listen_host", "0.0.0.0");
  jobs_.RunAll();
  EXPECT_EQ(page_->state->listen_host, "0.0.0.0");
  EXPECT_EQ(toasts_.back(), "success: Listen address updated");
  // The listen address changed but the port did not, so the same request still gets its answer.
  EXPECT_EQ(Get("/api/v1/health", other), 200);
}

TEST_F(PageTest, TokenRegeneration) {
  Enable();
  const std::string old = page_->token;
  page_->show_token = true;
  page_->Mutate("token");
  // Hidden at the click, before the job has run.
  EXPECT_FALSE(page_->show_token);
  jobs_.RunAll();
  EXPECT_NE(page_->token, old);
  EXPECT_EQ(page_->token.size(), 64u);
  EXPECT_EQ(toasts_.back(), "success: Token regenerated and applied immediately");
  EXPECT_EQ(Get("/api/v1/openapi.json"), 200);

  // A failed regeneration shows the error and the token read back.
  token_fails_ = true;
  const std::string current = page_->token;
  toasts_.clear();
  page_->Mutate("token");
  jobs_.RunAll();
  // After the failure PerformMutation reads the token back from the service, which still has the
  // earlier one.
  EXPECT_EQ(page_->token, current);
  EXPECT_FALSE(page_->err.empty());
  // An error goes to `err` and not to a toast.
  EXPECT_TRUE(toasts_.empty());
}

TEST_F(PageTest, CopyButtons) {
  Enable();
  page_->Copy("api-token", [this]() -> base::Result<std::string> { return page_->token; });
  page_->Copy("api-token", [] { return base::Result<std::string>("again"); });  // busy: ignored
  EXPECT_TRUE(page_->CopyBusy("api-token"));
  page_->Copy("api-llms", page_->LLMsJob());
  // One job for the token and one for the LLMs text; the repeated click added none.
  ASSERT_EQ(jobs_.works.size(), 2u);
  // Switching tabs drops the token copy but keeps the toolbar's.
  page_->SelectTab(1);
  // The token job runs too, but its entry is gone, so only the LLMs text reaches the clipboard.
  jobs_.RunAll();
  EXPECT_FALSE(page_->clipboard.contains("api-token"));
  EXPECT_TRUE(page_->Copied("api-llms"));
  EXPECT_TRUE(clipboard_.starts_with("# Wrenmoor Local REST API — LLMs.txt\n"));
  EXPECT_NE(clipboard_.find("当前鉴权：Authorization: Bearer " + page_->token), std::string::npos);
  // The one toast comes from Enable; a copy that succeeds shows none.
  EXPECT_TRUE(toasts_.size() == 1 && toasts_[0].starts_with("success: REST API started"));
  // Exactly at the end of the 1.5 s the mark is off, because Copied compares with a strict "less
  // than".
  now_ = now_.Add(1500ms);
  EXPECT_FALSE(page_->Copied("api-llms"));

  struct Case {
    const char* name;
    std::function<base::Result<std::string>()> job;
    bool mangled;
  };
  // Three different causes that must end in the same toast: an empty text, a failed job, and a
  // write that reads back changed.
  const Case cases[] = {
      {"empty text", [] { return base::Result<std::string>(""); }, false},
      {"job error", [] { return base::Result<std::string>(base::Fail(base::Error::New("x"))); }, false},
      {"read back differs", [] { return base::Result<std::string>("text"); }, true},
  };
  for (const Case& c : cases) {
    toasts_.clear();
    clipboard_mangled_ = c.mangled;
    page_->Copy("api-endpoint-copy", c.job);
    jobs_.RunAll();
    EXPECT_EQ(toasts_, (std::vector<std::string>{"error: Copy failed"})) << c.name;
    EXPECT_FALSE(page_->Copied("api-endpoint-copy")) << c.name;
    // A failed copy has to release its button, or later clicks would be ignored.
    EXPECT_FALSE(page_->CopyBusy("api-endpoint-copy")) << c.name;
  }
  clipboard_mangled_ = false;
  page_->Copy("api-code-copy", page_->QuickstartJob(0));
  jobs_.RunAll();
  EXPECT_TRUE(clipboard_.starts_with("base_url='http://127.0.0.1:" + std::to_string(port_) + "/api/v1'\n"));
  EXPECT_NE(clipboard_.find("Bearer " + page_->token + "'"), std::string::npos);
}

TEST_F(PageTest, SummaryRefreshesEvery30SecondsWhileShown) {
  Enable();
  EXPECT_EQ(Get("/api/v1/health"), 200);
  EXPECT_GE(Get("/api/v1/profiles/abc"), 400);
  // Becoming visible sets need_refresh, so the first poll reads at once without waiting for the
  // interval.
  page_->SetConfigVisible(true);
  page_->PollConfiguration();
  ASSERT_TRUE(page_->summary.loading);
  page_->PollConfiguration();  // one job at a time
  jobs_.RunAll();
  ASSERT_TRUE(page_->summary.stats);
  // Two requests were made above and the unknown profile failed, hence 2 and 1.
  EXPECT_EQ(page_->summary.stats->today, 2);
  EXPECT_EQ(page_->summary.stats->failed, 1);
  ASSERT_EQ(page_->summary.recent.size(), 2u);
  // The newest call comes first, so the failed profile request stands ahead of the health check.
  EXPECT_TRUE(page_->summary.recent[0].path.starts_with("/api/v1/profiles/")) << page_->summary.recent[0].path;
  redraws_.clear();
  now_ = now_.Add(10s);
  page_->PollConfiguration();
  EXPECT_TRUE(jobs_.works.empty());
  // 10 of the 30 s have passed, so the next frame is due in 20 s.
  EXPECT_EQ(redraws_, (std::vector<std::chrono::milliseconds>{20s}));
  // Now exactly 30 s since the refresh, which counts as due.
  now_ = now_.Add(20s);
  page_->PollConfiguration();
  EXPECT_EQ(jobs_.works.size(), 1u);
  // A result that lands after the tab was hidden is dropped.
  page_->SelectTab(2);
  EXPECT_FALSE(page_->summary.visible);
  const base::Time before = page_->summary.last_refresh;
  jobs_.RunAll();
  // The time did not move, so the completion stopped at the epoch check; `loading` below must be
  // cleared all the same.
  EXPECT_EQ(page_->summary.last_refresh, before);
  EXPECT_FALSE(page_->summary.loading);
}

TEST_F(PageTest, TheSavedDocumentIsPrivateAndParsesBack) {
  ASSERT_TRUE(page_->document) << page_->document_err.message();
  const std::filesystem::path path = std::filesystem::path(peer_->dir().path()) / "wrenmoor-openapi.json";
  // An existing file makes sure that both its content and its mode are replaced.
  ASSERT_FALSE(base::WriteFileAtomic(path, "old"));
  ASSERT_FALSE(SaveDocument(*page_->document, path));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("}\n"));
  EXPECT_TRUE(text->starts_with("{\n  \"openapi\": \"3.0.3\",\n"));
  auto saved = JsonTree::Parse(*text);
  auto embedded = JsonTree::Parse(std::string(api::OpenAPIDocument()));
  ASSERT_TRUE(saved && embedded);
  // Both sides are written again without indentation, so the layout of the saved file does not
  // matter.
  EXPECT_EQ(ApiJSON((*saved)->text(), false), ApiJSON((*embedded)->text(), false));
}

class LogsTest : public PageTest {
 protected:
  // Entries are one second apart. Even numbers are GET and odd ones POST; 0, 5, 10 and so on get a
  // 404. Each call starts again at p0, so a second Fill repeats paths and times.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) {
      db::RequestLogEntry e;
      e.Time = base::Time::Unix(1'700'000'000 + i);
      e.Method = i % 2 ? "POST" : "GET";
      e.Path = "/api/v1/profiles/p" + std::to_string(i);
      e.Status = i % 5 ? 200 : 404;
      ASSERT_FALSE(peer_->log().Add(std::move(e)));
    }
  }
  ApiLogs& Logs() { return page_->logs; }
  // One poll and the jobs it leads to. A refresh that a completion asks for through need_refresh
  // waits for the next Frame.
  void Frame() {
    Logs().Poll();
    jobs_.RunAll();
  }
};

TEST_F(LogsTest, AnEmptyLog) {
  LoadPage();
  page_->SelectTab(2);
  Frame();
  ASSERT_TRUE(Logs().result);
  const LogFooter f = ApiLogFooter(Logs().result.get(), Logs().query, Logs().loading || Logs().clearing);
  // With no rows the footer reads 0 to 0, yet of one page, and neither direction is open.
  EXPECT_EQ(f.first, 0);
  EXPECT_EQ(f.last, 0);
  EXPECT_EQ(f.total_pages, 1);
  EXPECT_FALSE(f.previous_enabled);
  EXPECT_FALSE(f.next_enabled);
  EXPECT_EQ(Logs().result->all_total, 0);
  EXPECT_FALSE(Logs().HasFilters());
}

TEST_F(LogsTest, SearchAppliesAfter250MillisecondsOfQuiet) {
  Fill(12);
  page_->SelectTab(2);
  Frame();
  ASSERT_EQ(Logs().result->total, 12);
  Logs().SearchEdited(" p1");
  now_ = now_.Add(100ms);
  // Moves the deadline from 250 to 350 ms after the first edit, so the frame at 300 ms still
  // applies nothing.
  Logs().SearchEdited(" p11 ");
  now_ = now_.Add(200ms);
  Frame();
  EXPECT_EQ(Logs().query.search, "");
  // A method picked meanwhile keeps the applied search.
  Logs().Filters(Logs().query.search, "POST", "all");
  Frame();
  // Half of the 12 entries are POST. The pending search has not been lost, only not applied yet.
  EXPECT_EQ(Logs().result->total, 6);
  // 350 ms after the first edit, the deadline of the second.
  now_ = now_.Add(50ms);
  Frame();
  EXPECT_EQ(Logs().query.search, "p11");
  // p11 is odd and so a POST, the one entry that passes both filters.
  EXPECT_EQ(Logs().result->total, 1);
  Logs().SearchEdited("   ");
  now_ = now_.Add(250ms);
  Frame();
  EXPECT_EQ(Logs().query.search, "");
  // Blank text counts as no search, but the POST filter is still set.
  EXPECT_TRUE(Logs().HasFilters());
  Logs().ResetFilters();
  EXPECT_FALSE(Logs().HasFilters());
}

TEST_F(LogsTest, PagesHistoryAndTheClampedPage) {
  Fill(45);
  page_->SelectTab(2);
  Logs().SetPageSize(20);
  Frame();
  // 45 rows at 20 a page make pages of 20, 20 and 5.
  ASSERT_EQ(Logs().result->total_pages, 3);
  Logs().GoToPage(4);  // beyond the last page: nothing
  // Had the call been accepted, Change would have set `loading`.
  EXPECT_FALSE(Logs().loading);
  Logs().GoToPage(3);
  const std::uint64_t snapshot = Logs().query.snapshot_id;
  EXPECT_NE(snapshot, 0u);
  Frame();
  EXPECT_EQ(Logs().result->items.size(), 5u);
  // History mode asks for no periodic redraw.
  redraws_.clear();
  Fill(3);
  now_ = now_.Add(10s);
  Frame();
  EXPECT_TRUE(redraws_.empty());
  // The three new rows lie outside the snapshot, and 10 s without a poll by time have not brought
  // them in.
  EXPECT_EQ(Logs().result->total, 45);
  // A page the store clamps: the query follows the page that came back.
  Logs().Change({9, 20, "", "all", "all", snapshot});
  Frame();
  EXPECT_EQ(Logs().query.page, Logs().result->page);
  EXPECT_EQ(Logs().result->page, 3);
  Logs().Latest();
  Frame();
  // Page 1 without a snapshot sees all 45 + 3 rows.
  EXPECT_EQ(Logs().result->total, 48);
  EXPECT_EQ(Logs().query.snapshot_id, 0u);
  redraws_.clear();
  Frame();
  // The clock has not moved since the last read, so this frame starts none and asks only for the
  // live tick.
  EXPECT_EQ(redraws_, (std::vector<std::chrono::milliseconds>{250ms}));
}

TEST_F(LogsTest, FailureBanners) {
  Fill(3);
  page_->SelectTab(2);
  Frame();
  ASSERT_EQ(Logs().result->total, 3);
  // A refresh that fails keeps the rows ("stale").
  Logs().query.status = "bogus";
  // Called directly, because going through Change would have dropped the rows that have to survive
  // here.
  Logs().Refresh();
  jobs_.RunAll();
  EXPECT_EQ(Logs().failure, "load");
  EXPECT_FALSE(Logs().updated.IsZero());
  EXPECT_EQ(Logs().result->total, 3);
  // After a filter change the failure has no rows to show.
  Logs().Filters("", "all", "bogus2");
  Frame();
  EXPECT_EQ(Logs().failure, "load");
  // Change cleared both the rows and their time, which sets this failure apart from the stale case
  // above.
  EXPECT_TRUE(Logs().updated.IsZero());
  EXPECT_FALSE(Logs().result);
  Logs().ResetFilters();
  Frame();
  EXPECT_EQ(Logs().failure, "");
}

TEST_F(LogsTest, AClearWaitsForTheReadInFlight) {
  Fill(5);
  page_->SelectTab(2);
  Frame();
  // These two rows would make the total 7 if the read's result were accepted.
  Fill(2);
  Logs().Refresh();
  ASSERT_TRUE(Logs().pending);
  Logs().Clear();
  ASSERT_EQ(jobs_.works.size(), 2u);
  // The jobs are taken in start order but run in reverse, so that the clear meets a read that has
  // not finished.
  auto read = jobs_.Take();
  auto clear = jobs_.Take();
  std::function<void()> clear_done;
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    clear_done = clear();
    cleared = true;
  });
  // A clear that did not wait for the read would be over well within this.
  for (int i = 0; i < 100 && !cleared; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(cleared);
  // Running the read fires its signal and releases the clearing thread. The read's completion has
  // not run yet when the join returns, so the clear needs no help from the loop.
  auto read_done = read();
  clearer.join();
  read_done();
  // The late completion neither ends the clear nor brings in its rows, since Clear has moved the
  // epoch on.
  EXPECT_TRUE(Logs().clearing);
  EXPECT_EQ(Logs().result->total, 5);  // the read's rows never replaced the page
  clear_done();
  EXPECT_FALSE(Logs().clearing);
  EXPECT_EQ(Logs().result->total, 0);
  EXPECT_EQ(Logs().result->total_pages, 1);
  EXPECT_TRUE(Logs().need_refresh);
  // The read asked for by the clear confirms the empty log from the store itself.
  Frame();
  EXPECT_EQ(Logs().result->all_total, 0);
}

}  // namespace
}  // namespace wrenmoor::gui::apipage
