/*
 * Keeps the API page's state and the rules by which it changes. An operation checks its guards on
 * the event loop, marks itself busy and starts a job with copies of what it needs; the job calls
 * the service and returns a closure that writes the outcome back on the loop. The call log and the
 * summary also carry an epoch, captured at the start and compared in that closure, so results
 * overtaken by a tab, filter or mode change are dropped. Their poll methods, run from frames,
 * start due reads and ask for the next redraw.
 */
#include "gui/apipage/page.h"

#include "base/files.h"
#include "base/strings.h"
#include "gui/apipage/json.h"
#include "gui/apipage/llms.h"
#include "gui/apipage/texts.h"
#include "locales/messages.h"

namespace wrenmoor::gui::apipage {
namespace {

using namespace std::chrono_literals;
using services::APILogPage;
using services::APILogQuery;
using services::APIRuntimeState;

constexpr auto kSummaryEvery = 30s;
constexpr auto kLiveEvery = 1500ms;
constexpr auto kLiveTick = 250ms;
constexpr auto kSearchDelay = 250ms;
constexpr auto kCopiedFor = 1500ms;

// Never less than 1 ms, so a deadline that has passed or is 0.4 ms away still asks for a later
// frame and not for one at once.
std::chrono::milliseconds Until(const base::Time& from, const base::Time& to) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(to.Sub(from)), 1ms);
}

}  // namespace

void Signal::Fire() {
  {
    // The flag changes under the mutex so that a waiter between its check and its sleep cannot
    // miss the notification.
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

void Signal::Wait() {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups and a Fire that came before the Wait; fired_ is not set
  // back, so such a wait returns at once.
  cv_.wait(lock, [this] { return fired_; });
}

// ---- call log ----

void ApiLogs::Init() {
  // The epoch goes on counting across a reset. A read started at epoch 4 finds 5 when it lands and
  // is dropped.
  const std::uint64_t next = epoch + 1;
  query = APILogQuery{1, 50, "", "all", "all", 0};
  result.reset();
  live = true;
  loading = true;
  refreshing = false;
  clearing = false;
  confirm = false;
  failure.clear();
  updated = {};
  last_refresh = {};
  need_refresh = true;
  epoch = next;
  pending.reset();
  search.clear();
  search_due = {};
  selected.reset();
}

// Drops the shown rows with the old query, so they cannot stand under new filters. No job starts
// here: the next Poll does that once no read is pending. `live` and the search box text stay as
// they are.
void ApiLogs::Change(APILogQuery next) {
  if (clearing) return;
  ++epoch;
  query = std::move(next);
  result.reset();
  loading = true;
  refreshing = false;
  need_refresh = true;
  failure.clear();
  updated = {};
}

void ApiLogs::Filters(const std::string& text, const std::string& method, const std::string& status) {
  if (text == query.search && method == query.method && status == query.status) return;
  Change({1, query.page_size, text, method, status, 0});
}

void ApiLogs::GoToPage(std::int64_t page) {
  // Without a result there is no page count to check against. An empty log may report 0 pages; the
  // lower bound of 1 keeps page 1 reachable.
  if (!result || page <= 0 || page > std::max<std::int64_t>(result->total_pages, 1) || clearing) return;
  APILogQuery next = query;
  next.page = static_cast<int>(page);
  // Later pages stay on the snapshot of the rows on screen, so calls logged meanwhile do not shift
  // them. Page 1 goes back to 0 and follows new calls.
  next.snapshot_id = page == 1 ? 0 : result->snapshot_id;
  Change(std::move(next));
}

void ApiLogs::Latest() {
  APILogQuery next = query;
  next.page = 1;
  next.snapshot_id = 0;
  Change(std::move(next));
}

void ApiLogs::ResetFilters() {
  search.clear();
  search_due = {};
  // Text typed but not yet applied is discarded above; if the applied filters are already neutral,
  // the rows need no reload.
  if (query.search.empty() && query.method == "all" && query.status == "all") return;
  Change({1, query.page_size, "", "all", "all", 0});
}

bool ApiLogs::HasFilters() const { return !search.empty() || query.method != "all" || query.status != "all"; }

void ApiLogs::SetPageSize(int size) { Change({1, size, query.search, query.method, query.status, 0}); }

void ApiLogs::SearchEdited(std::string text) {
  search = std::move(text);
  // Each edit replaces the deadline: edits at 0 and 100 ms are applied at 350 ms, once.
  search_due = env_->now().Add(kSearchDelay);
  env_->redraw_after(kSearchDelay);
}

void ApiLogs::ToggleLive() {
  if (clearing) return;
  // Switching either way drops a read in flight; only going live asks for a new one.
  ++epoch;
  live = !live;
  loading = false;
  refreshing = false;
  need_refresh = live;
}

void ApiLogs::Refresh() {
  // One read at a time. A request made meanwhile is remembered in need_refresh, and Poll serves it
  // when the way is free.
  if (pending || clearing) {
    need_refresh = true;
    return;
  }
  refreshing = true;
  need_refresh = false;
  auto signal = std::make_shared<Signal>();
  pending = signal;
  const std::uint64_t started = epoch;
  services::APIService* service = env_->service;
  env_->jobs->Start([this, service, q = query, signal, started]() -> std::function<void()> {
    auto page = service ? service->QueryAPILogs(q) : base::Result<APILogPage>(base::Fail(base::Error::New("")));
    // Fired in the job itself and not in the completion, so a clear waiting for this read does not
    // depend on the event loop.
    signal->Fire();
    auto shared = page ? std::make_shared<const APILogPage>(std::move(*page)) : nullptr;
    return [this, signal, started, shared, failed = !page.has_value()] {
      // Done before the epoch check, because a stale read must free the slot too or Poll would
      // start no more reads. The comparison protects a newer read's signal after Init has reset
      // `pending`.
      if (pending == signal) pending.reset();
      if (epoch != started || clearing) return;
      loading = false;
      refreshing = false;
      // Set on failure as well, so a failing live log retries after 1.5 s and not in every frame.
      last_refresh = env_->now();
      if (failed || !shared) {
        failure = "load";
        return;
      }
      result = shared;
      updated = env_->now();
      // The store may answer with another page than asked: page 9 of 3 comes back as 3, and the
      // query follows it.
      query.page = shared->page;
      query.page_size = shared->page_size;
      if (shared->page == 1) query.snapshot_id = 0;
      // A failed clear stays on show; a good read only takes back a failed read.
      if (failure == "load") failure.clear();
    };
  });
}

void ApiLogs::Poll() {
  const base::Time now = env_->now();
  // The search is applied before the refresh check, so the new query can go out in this same
  // frame.
  if (!search_due.IsZero() && now >= search_due && !clearing) {
    search_due = {};
    const std::string text(base::TrimSpace(search));
    if (text != query.search) Change({1, query.page_size, text, query.method, query.status, 0});
  }
  if (!pending && !clearing) {
    // Only page 1 is polled by time; other pages are read when something asked for it.
    if (need_refresh || (live && query.page == 1 && now.Sub(last_refresh) >= kLiveEvery)) Refresh();
  }
  if (!search_due.IsZero()) env_->redraw_after(Until(now, search_due));
  // A frame every 250 ms looks at the 1.5 s interval about six times, so a refresh starts at most
  // about one tick late.
  if (live && query.page == 1) env_->redraw_after(kLiveTick);
}

void ApiLogs::Clear() {
  if (clearing) return;
  ++epoch;
  clearing = true;
  loading = false;
  refreshing = false;
  need_refresh = false;
  const std::uint64_t started = epoch;
  services::APIService* service = env_->service;
  env_->jobs->Start([this, service, wait_for = pending, started]() -> std::function<void()> {
    // Keeps the clear behind the read already under way. The wait blocks a worker, not the loop,
    // but the runner must be able to run that read meanwhile: a single worker has to take jobs in
    // start order.
    if (wait_for) wait_for->Wait();
    base::Error err = service ? service->ClearAPILogs() : base::Error();
    return [this, err, started] {
      // After a tab switch `clearing` is left alone here; Init resets it when the tab is entered
      // again.
      if (epoch != started) return;
      clearing = false;
      confirm = false;
      if (err) {
        failure = "clear";
        return;
      }
      query.page = 1;
      query.snapshot_id = 0;
      // An empty page stands in until the next read, so the tab shows an empty log and not a
      // missing result. need_refresh then fetches calls logged since the clear.
      auto empty = std::make_shared<APILogPage>();
      empty->page = 1;
      empty->page_size = query.page_size;
      empty->total_pages = 1;
      result = std::move(empty);
      selected.reset();
      failure.clear();
      updated = env_->now();
      need_refresh = true;
    };
  });
}

// ---- page ----

ApiPage::ApiPage(PageEnv env) : logs(&env_), env_(std::move(env)) {
  // env_ is declared after `logs`, which has so far only stored its address; ApiLogs::Init must
  // therefore not read through it. A document that fails to load leaves the pointer null and the
  // reason in document_err.
  if (auto doc = Document::ReadEmbedded()) {
    document = *doc;
  } else {
    document_err = doc.error();
  }
}

std::string ApiPage::DisplayError(const base::Error& e) const {
  const std::string message(base::TrimSpace(e.message()));
  if (message.empty()) return locales::RuntimeOperationFailed();
  return env_.texts.Translate(message);
}

void ApiPage::Load() {
  // Load and Mutate exclude each other, so a state read before a change cannot overwrite the state
  // after it.
  if (loading || !mutation.empty()) return;
  loading = true;
  load_failed = false;
  services::APIService* service = env_.service;
  env_.jobs->Start([this, service]() -> std::function<void()> {
    ApiConfiguration c;
    if (service) {
      c.state = service->GetAPIState();
      auto t = service->GetAPIToken();
      if (t) {
        c.token = *t;
      } else {
        c.token_err = t.error();
      }
    } else {
      c.state_err = base::Error::New(locales::ApiAPIConfigurationUnavailable());
    }
    return [this, c = std::move(c)] {
      // Set on failure too: it says that an attempt has ended, while load_failed tells how.
      loaded = true;
      loading = false;
      if (!c.state_err && c.state) {
        state = std::make_shared<const APIRuntimeState>(*c.state);
        port_draft = std::to_string(state->port);
      }
      // State and token are taken over separately, so a token that cannot be read does not hide
      // the state.
      if (!c.token_err) token = c.token;
      load_failed = c.state_err || !c.state || c.token_err;
      summary.need_refresh = true;
    };
  });
}

void ApiPage::Mutate(std::string_view kind, std::string_view value) {
  // The state is required because the checks below compare with it and the switch derives its
  // target from it.
  if (loading || !mutation.empty() || !state) return;
  int port = 0;
  if (kind == "port") {
    auto parsed = ApiPort(port_draft);
    // A draft that does not parse or names the current port is refused silently, before anything
    // is marked busy.
    if (!parsed || *parsed == state->port) return;
    port = *parsed;
  } else if (kind == "listen_host") {
    if ((value != services::kAPILocalHost && value != services::kAPIAllInterfaces) || value == state->listen_host) {
      return;
    }
  } else if (kind != "enabled" && kind != "token") {
    return;
  }
  // Doubles as the lock: until ApplyMutation clears it, further changes and loads are refused.
  mutation = std::string(kind);
  err.clear();
  if (kind == "token") show_token = false;
  services::APIService* service = env_.service;
  // The switch ignores `value`; its target is the opposite of the running state at the moment of
  // the click.
  env_.jobs->Start([this, service, k = std::string(kind), v = std::string(value), port,
                    enabled = !state->running]() -> std::function<void()> {
    base::Error e;
    ApiConfiguration c;
    if (service) {
      c = PerformMutation(*service, k, v, port, enabled, e);
    } else {
      e = base::Error::New(locales::ApiActionFailed());
    }
    return [this, k, c = std::move(c), e] { ApplyMutation(k, c, e); };
  });
}

// Runs on a worker and is static, so it cannot reach page members. On success it returns just the
// part that changed; on failure it reads back what the service holds now, so the page shows the
// real state next to the error.
ApiConfiguration ApiPage::PerformMutation(services::APIService& service, const std::string& kind,
                                          const std::string& value, int port, bool enabled, base::Error& err) {
  ApiConfiguration c;
  if (kind == "token") {
    auto t = service.RegenerateAPIToken();
    if (!t) {
      err = t.error();
    } else if (t->empty()) {
      err = base::Error::New(locales::ApiActionFailed());
    } else {
      c.token = *t;
    }
  } else {
    base::Result<APIRuntimeState> s = kind == "enabled"       ? service.SetAPIEnabled(enabled)
                                      : kind == "listen_host" ? service.SetAPIListenHost(value)
                                                              : service.SetAPIPort(port);
    if (s) {
      c.state = std::move(*s);
    } else {
      err = s.error();
    }
  }
  if (!err) return c;
  c.state = service.GetAPIState();
  if (kind == "token") {
    auto t = service.GetAPIToken();
    if (t) {
      c.token = *t;
    } else {
      c.token_err = t.error();
    }
  }
  return c;
}

void ApiPage::ApplyMutation(const std::string& kind, ApiConfiguration result, base::Error e) {
  summary.need_refresh = true;
  mutation.clear();
  // A successful token change brings no state, and the one on show then stays.
  if (result.state && !result.state_err) state = std::make_shared<const APIRuntimeState>(*result.state);
  if (kind == "token") token = result.token;
  if (e) {
    err = DisplayError(e);
    return;
  }
  if (kind == "token") {
    env_.toast("success", locales::ApiTokenRegenerated());
    return;
  }
  // Reached only on success, so a rejected port stays in the box for correction.
  if (kind == "port" && state) port_draft = std::to_string(state->port);
  // The call can succeed while the returned state carries an error; that is shown in place of the
  // success toast.
  if (state && !state->last_error.empty()) {
    err = state->last_error;
    return;
  }
  std::string text = kind == "listen_host"     ? locales::ApiListenHostApplied()
                     : kind == "port"          ? locales::ApiPortApplied()
                     : state && state->running ? locales::ApiEnabledNow()
                                               : locales::ApiDisabledNow();
  env_.toast("success", text);
}

// `tab` must be set first, since TabChanged compares it with the previous one and acts on the new
// one.
void ApiPage::SelectTab(int next) {
  const int previous = tab;
  tab = next;
  TabChanged(previous);
}

void ApiPage::SetConfigVisible(bool visible) {
  if (visible == summary.visible) return;
  summary.visible = visible;
  // Drops a summary read that was started before the tab was shown or hidden.
  ++summary.epoch;
  summary.need_refresh = visible;
  if (!visible) {
    regenerate_confirm = false;
    show_token = false;
  }
}

void ApiPage::TabChanged(int previous) {
  if (tab == previous) return;
  SetConfigVisible(tab == 0);
  regenerate_confirm = false;
  env_.redraw_after(1ms);
  show_token = false;
  // A copy job whose entry is erased here still runs, but its completion finds no entry and leaves
  // the clipboard untouched.
  for (auto it = clipboard.begin(); it != clipboard.end();) {
    it = it->first == "api-llms" ? std::next(it) : clipboard.erase(it);
  }
  if (previous == 2) logs.Freeze();
  if (tab == 2) logs.Init();
}

void ApiPage::Copy(const std::string& id, std::function<base::Result<std::string>()> job) {
  auto& slot = clipboard[id];
  if (!slot) slot = std::make_shared<CopyState>();
  if (slot->busy) return;
  std::shared_ptr<CopyState> copy = slot;
  copy->busy = true;
  copy->copied = {};
  // The text is made off the loop; the clipboard, which belongs to the
  // event loop, is written and read back in the completion.
  env_.jobs->Start([this, id, copy, job = std::move(job)]() -> std::function<void()> {
    auto text = job();
    return [this, id, copy, text = std::move(text)] {
      auto it = clipboard.find(id);
      // The pointer is compared as well as the id: after a tab switch and a new click, the same id
      // can belong to a newer copy.
      if (it == clipboard.end() || it->second != copy) return;
      copy->busy = false;
      base::Error e;
      if (!text) {
        e = text.error();
      } else if (text->empty()) {
        e = base::Error::New(locales::ApiEmptyClipboardText());
      } else if (!env_.write_text || !env_.read_text) {
        e = base::Error::New(locales::ApiClipboardWriteFailed());
      } else if (auto written = env_.write_text(*text)) {
        // A write can report success without the text arriving, hence the read-back comparison in
        // the next branch.
        e = written;
      } else if (env_.read_text() != *text) {
        e = base::Error::New(locales::ApiClipboardWriteFailed());
      }
      if (e) {
        env_.toast("error", locales::ApiCopyFailed());
        return;
      }
      copy->copied = env_.now().Add(kCopiedFor);
      env_.redraw_after(kCopiedFor);
    };
  });
}

bool ApiPage::CopyBusy(const std::string& id) const {
  auto it = clipboard.find(id);
  return it != clipboard.end() && it->second->busy;
}

bool ApiPage::Copied(const std::string& id) const {
  auto it = clipboard.find(id);
  return it != clipboard.end() && env_.now() < it->second->copied;
}

// The closure holds the service pointer and a share of the document but not the page, so it can
// run on a worker. A base URL is enough here; the server need not be running.
std::function<base::Result<std::string>()> ApiPage::LLMsJob() const {
  return [service = env_.service, doc = document]() -> base::Result<std::string> {
    const base::Error unavailable = base::Error::New(locales::ApiAPIConfigurationUnavailable());
    if (!service) return base::Fail(unavailable);
    const APIRuntimeState s = service->GetAPIState();
    if (s.base_url.empty()) return base::Fail(unavailable);
    auto t = service->GetAPIToken();
    if (!t) return base::Fail(t.error());
    return ApiBuildLLMs(doc.get(), &s, *t);
  };
}

std::function<base::Result<std::string>()> ApiPage::QuickstartJob(int language) const {
  return [service = env_.service, language]() -> base::Result<std::string> {
    const base::Error unavailable = base::Error::New(locales::ApiAPIConfigurationUnavailable());
    if (!service) return base::Fail(unavailable);
    const APIRuntimeState s = service->GetAPIState();
    // Stricter than LLMsJob: the example is meant to be run, so it needs a running server and a
    // token that is not empty.
    if (!s.running || s.base_url.empty()) return base::Fail(unavailable);
    auto t = service->GetAPIToken();
    if (!t) return base::Fail(t.error());
    if (t->empty()) return base::Fail(base::Error::New(locales::ApillmsAPITokenIsUnavailable()));
    return ApiBuildQuickstart(language, s.base_url, *t, true);
  };
}

void ApiPage::PollConfiguration() {
  if (!summary.visible || !env_.service) return;
  const base::Time now = env_.now();
  if (!summary.loading && (summary.need_refresh || now.Sub(summary.last_refresh) >= kSummaryEvery)) {
    RefreshConfiguration();
  }
  if (summary.loading) return;
  // With the last refresh 10 s ago this asks for a frame in 20 s.
  env_.redraw_after(Until(now, summary.last_refresh.Add(kSummaryEvery)));
}

void ApiPage::RefreshConfiguration() {
  if (summary.loading || !env_.service || !summary.visible) return;
  summary.loading = true;
  summary.need_refresh = false;
  const std::uint64_t started = summary.epoch;
  services::APIService* service = env_.service;
  env_.jobs->Start([this, service, started, now = env_.now()]() -> std::function<void()> {
    auto stats = service->GetAPIConfigStats(now);
    base::Result<APILogPage> logs_page = base::Fail(base::Error());
    // The newest calls are asked for only if the statistics came; either failure fails the whole
    // refresh.
    if (stats) logs_page = service->QueryAPILogs({1, 5, "", "", "", 0});
    const bool ok = stats && logs_page;
    return [this, started, ok, stats = stats ? *stats : services::APIConfigStats{},
            items = logs_page ? logs_page->items : std::vector<services::APILogEntry>{}] {
      // Reset before the epoch check; otherwise a result dropped after a tab switch would block
      // later refreshes.
      summary.loading = false;
      if (summary.epoch != started) return;
      // Also set on failure, which spaces retries 30 s apart while the earlier figures stay.
      summary.last_refresh = env_.now();
      summary.failure = !ok;
      if (!ok) return;
      summary.stats = stats;
      summary.recent = items;
    };
  });
}

// The atomic write replaces the file as a whole, so a failed write does not leave half a document
// at `path`.
base::Error SaveDocument(const Document& document, const std::filesystem::path& path) {
  base::AtomicWriteOptions options;
  options.mode = 0600;
  return base::WriteFileAtomic(path, ApiJSON(document.raw(), true) + "\n", options);
}

}  // namespace wrenmoor::gui::apipage
