/*
 * Checks the proxies page's loading, testing, filtering, sorting, importing and deleting against a
 * fake back end. The fake can hold list and test calls on a condition variable, which lets a test
 * stop the page midway, look at its state and then let the calls go on. Jobs run in the fake on
 * other threads, so its mutex guards what they share with the test, while RunUntil drives the loop
 * until the page has taken in their results. Remembered test results and toasts are read from the
 * loop's own records.
 */
#include "gui/proxies/proxies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "gui/proxies/display.h"
#include "gui/proxies/testing/loop.h"
#include "locales/current_locale.h"
#include "proxy/probe.h"

namespace wrenmoor::gui::proxies {
namespace {

using testing::P;
using testing::TestLoop;

// A back end of fixed answers: the list, tests that wait for a release,
// deletes that fail for chosen ids.
class FakeBackend : public ProxyBackend {
 public:
  // The call is counted before it waits, so a test can tell that a load has reached the back end
  // while it is still held. The list is copied after the wait, so a held load returns the list as
  // it stands at its release.
  base::Result<std::vector<db::Proxy>> ListProxies() override {
    std::unique_lock lock(mu);
    ++lists;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold_lists; });
    return list;
  }
  base::Result<std::map<std::string, std::int64_t>> GetProxyProfileCounts() override {
    std::lock_guard lock(mu);
    return counts;
  }
  // Each unit of `released` lets one held test through, so Release(3) ends three of them. With the
  // hold off, tests pass without using any up. A waiting test counts as in flight, and
  // max_in_flight keeps the highest number seen at once. A chosen failure returns before the
  // stored status is touched.
  base::Result<services::TestProxyResult> TestProxy(const std::string& id) override {
    std::unique_lock lock(mu);
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    cv.notify_all();
    cv.wait(lock, [&] { return released > 0 || !hold_tests; });
    if (hold_tests) --released;
    --in_flight;
    auto it = failures.find(id);
    if (it != failures.end()) return base::Fail(it->second);
    // The service records the status on the stored proxy.
    for (auto& p : list) {
      if (p.ID == id) p.LastStatus = "ok";
    }
    return services::TestProxyResult{.ip = "81.2.69.160", .country = "GB", .latency_ms = 42, .city = "London"};
  }
  base::Error DeleteProxy(const std::string& id) override {
    std::lock_guard lock(mu);
    if (refuse.contains(id)) return base::Error::New("代理已被其他代理设为前置代理，请先修改关联");
    deleted.push_back(id);
    return {};
  }
  void Release(int n) {
    std::lock_guard lock(mu);
    released += n;
    cv.notify_all();
  }
  // Hold sets both flags, so the current test hold is passed back in to keep it unchanged.
  void ReleaseLists() { Hold(hold_tests, false); }
  void Hold(bool tests, bool lists) {
    std::lock_guard lock(mu);
    hold_tests = tests;
    hold_lists = lists;
    cv.notify_all();
  }
  int InFlight() {
    std::lock_guard lock(mu);
    return in_flight;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<db::Proxy> list;
  std::map<std::string, std::int64_t> counts;
  std::map<std::string, base::Error> failures;
  std::set<std::string> refuse;
  std::vector<std::string> deleted;
  bool hold_tests = false;
  bool hold_lists = false;
  int released = 0;
  int in_flight = 0, max_in_flight = 0;
  int lists = 0;
};

class ProxiesPageTest : public ::testing::Test {
 protected:
  ProxiesPageTest() { locales::SetLocale("en"); }
  // The holds are lifted first, because a job still waiting in the fake could not end and be
  // drained. This runs before the members are destroyed, so late completions still find the page.
  ~ProxiesPageTest() override {
    backend.Hold(false, false);
    loop.Drain();
  }
  // Swaps the list under the fake's lock and waits until the page has taken it in. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  void LoadWith(std::vector<db::Proxy> list) {
    {
      std::lock_guard lock(backend.mu);
      backend.list = std::move(list);
    }
    page.Load(false);
    ASSERT_TRUE(loop.RunUntil([&] { return !page.fetching; }));
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto* p : page.Filtered()) names.push_back(p->Name);
    return names;
  }

  // The page is built from the loop and the back end, so it is declared last and destroyed first.
  FakeBackend backend;
  TestLoop loop;
  ProxiesPage page{loop.Env(&backend)};
};

// The second argument of P is the id of the upstream proxy: C goes through B, which goes through
// A. The result holds the starting ids themselves, even one that is not in the list, and the walk
// must end although X and Y name each other.
TEST_F(ProxiesPageTest, DependentsFollowUpstreamChainsAndEndOnCycles) {
  const std::vector<db::Proxy> list{P("A"), P("B", "A"), P("C", "B"), P("D"), P("X", "Y"), P("Y", "X")};
  EXPECT_EQ(ProxyLibraryDependents(list, {"A"}), (std::set<std::string>{"A", "B", "C"}));
  EXPECT_EQ(ProxyLibraryDependents(list, {"X"}), (std::set<std::string>{"X", "Y"}));
  EXPECT_EQ(ProxyLibraryDependents(list, {"gone"}), (std::set<std::string>{"gone"}));
}

// Results for B and C were measured through A, so a new host for A makes all three stale. D has no
// link to A and keeps its remembered result.
TEST_F(ProxiesPageTest, HostChangeInvalidatesTheChainButNotOthers) {
  LoadWith({P("A"), P("B", "A"), P("C", "B"), P("D")});
  for (const char* id : {"A", "B", "C", "D"}) {
    page.tests[id] = {"ok", ""};
    loop.prefs.proxy_tests[id] = ProxyTestResult{.ip = "1.1.1.1", .latency = 10};
  }
  auto changed = backend.list;
  changed[0].Host = "10.0.0.9";
  LoadWith(changed);
  EXPECT_EQ(loop.prefs.proxy_tests.size(), 1u);
  EXPECT_TRUE(loop.prefs.proxy_tests.contains("D"));
  for (const char* id : {"A", "B", "C"}) EXPECT_EQ(page.tests[id].state, "idle") << id;
  EXPECT_EQ(page.tests["D"].state, "idle");  // reseeded from its stored status
}

// The selection, the test states and the remembered results are keyed by id apart from the list,
// so a load has to prune each of them when an id is gone.
TEST_F(ProxiesPageTest, DisappearedProxiesLeaveSelectionTestsAndRememberedResults) {
  LoadWith({P("A"), P("B")});
  page.selected = {"A", "B"};
  loop.prefs.proxy_tests["B"] = ProxyTestResult{.ip = "1.1.1.1"};
  LoadWith({P("A")});
  EXPECT_EQ(page.selected, (std::set<std::string>{"A"}));
  EXPECT_FALSE(page.tests.contains("B"));
  EXPECT_FALSE(loop.prefs.proxy_tests.contains("B"));
}

// The first of the four calls starts the held load, and the other three only leave reload_pending
// set. It is a flag and not a count, so `lists` ends at 3 and not at 6. The loop must not see
// `fetching` false between the held load and its rerun, or the wait would end too soon.
TEST_F(ProxiesPageTest, LoadsAskedDuringALoadRunOnceMore) {
  LoadWith({P("A")});
  backend.Hold(backend.hold_tests, true);
  page.Load(false);
  page.Load(false);
  page.Load(true);
  page.Load(false);
  EXPECT_TRUE(page.reload_pending);
  backend.ReleaseLists();
  ASSERT_TRUE(loop.RunUntil([&] { return !page.fetching; }));
  EXPECT_EQ(backend.lists, 3);  // the first, the held one and exactly one more
}

// A list read while a test is running may lack the status that the test then stores. A test that
// ends during a load therefore asks for another load, which brings the count to 3: the setup, the
// held load and the repeat.
TEST_F(ProxiesPageTest, ATestEndingDuringALoadMeansOneMoreLoad) {
  LoadWith({P("A")});
  backend.Hold(true, false);
  page.Test(page.proxies[0], [](bool, bool, const std::string&) {});
  ASSERT_TRUE(loop.RunUntil([&] { return backend.InFlight() == 1; }));
  backend.Hold(backend.hold_tests, true);
  page.Load(false);
  {
    // Waits until the second load is inside the fake, so that the test released next is sure to
    // end in the middle of it. ListProxies notifies this condition variable after counting.
    std::unique_lock lock(backend.mu);
    backend.cv.wait(lock, [&] { return backend.lists == 2; });
  }
  backend.Release(1);
  ASSERT_TRUE(loop.RunUntil([&] { return !page.requests.contains("A"); }));
  backend.ReleaseLists();
  ASSERT_TRUE(loop.RunUntil([&] { return !page.fetching; }));
  EXPECT_EQ(backend.lists, 3);
  EXPECT_EQ(page.tests["A"].state, "ok");
}

// Twelve tests run with at most five at once. p3 fails, which gives 11 OK and 1 failed in the
// single toast, and only the 11 good results are remembered.
TEST_F(ProxiesPageTest, BatchKeepsFiveInFlightAndToastsOnce) {
  std::vector<db::Proxy> list;
  for (int i = 0; i < 12; ++i) list.push_back(P("p" + std::to_string(i)));
  backend.failures["p3"] = base::Error::New("dial tcp: i/o timeout");
  LoadWith(list);
  backend.Hold(true, false);
  page.TestMany(page.proxies, true);
  EXPECT_TRUE(page.testing);
  ASSERT_TRUE(loop.RunUntil([&] { return backend.InFlight() == 5; }));
  for (int i = 0; i < 12; ++i) {
    // One test is let go at a time, and the page has to count it before the next release. Each end
    // frees a place for a waiting proxy, so a page that refilled too eagerly would push
    // max_in_flight past 5.
    backend.Release(1);
    ASSERT_TRUE(loop.RunUntil([&] { return page.test_done == i + 1; }));
  }
  EXPECT_FALSE(page.testing);
  EXPECT_EQ(backend.max_in_flight, 5);
  EXPECT_EQ(std::count(loop.toasts.begin(), loop.toasts.end(), "success: Test done: 11 OK, 1 failed"), 1);
  EXPECT_EQ(page.tests["p3"].err, "timeout");
  EXPECT_EQ(loop.prefs.proxy_tests.size(), 11u);
}

// A batch smaller than the limit has nothing to wait for: all three are in flight while test_done
// is still 0.
TEST_F(ProxiesPageTest, ABatchOfThreeStartsAllThreeAtOnce) {
  LoadWith({P("A"), P("B"), P("C")});
  backend.Hold(true, false);
  page.TestMany(page.proxies, false);
  ASSERT_TRUE(loop.RunUntil([&] { return backend.InFlight() == 3; }));
  EXPECT_EQ(page.test_done, 0);
  backend.Release(3);
  ASSERT_TRUE(loop.RunUntil([&] { return !page.testing; }));
  EXPECT_EQ(backend.max_in_flight, 3);
  EXPECT_EQ(page.test_done, 3);
  EXPECT_EQ(loop.toasts.back(), "success: Test done: 3 OK, 0 failed");
}

// B is already under its own test when the batch starts. The batch counts B as a finished step, so
// its progress is right, but leaves it out of the totals: three proxies give 2 OK and 0 failed.
// The three permits go to A, C and B's own test, which may end in any order, so the wait covers
// both the batch and the single test.
TEST_F(ProxiesPageTest, ABatchSkipsAProxyUnderTest) {
  LoadWith({P("A"), P("B"), P("C")});
  backend.Hold(true, false);
  std::vector<std::string> single;
  page.Test(page.proxies[1], [&](bool, bool finished, const std::string&) { single.push_back(finished ? "f" : "n"); });
  ASSERT_TRUE(loop.RunUntil([&] { return backend.InFlight() == 1; }));
  // A second single test of the same proxy does nothing and reports nothing finished.
  page.Test(page.proxies[1], [&](bool, bool finished, const std::string&) { single.push_back(finished ? "f" : "n"); });
  EXPECT_EQ(single, (std::vector<std::string>{"n"}));
  page.TestMany(page.proxies, false);
  EXPECT_EQ(page.test_done, 1);  // B finished its step at once
  backend.Release(3);
  // The batch and B's own test both end (the latter reports into `single`).
  ASSERT_TRUE(loop.RunUntil([&] { return !page.testing && single.size() == 2; }));
  EXPECT_EQ(single, (std::vector<std::string>{"n", "f"}));
  EXPECT_NE(std::find(loop.toasts.begin(), loop.toasts.end(), "success: Test done: 2 OK, 0 failed"), loop.toasts.end());
}

// Invalidate runs while the call is held. The back end still answers with success, but the page
// reports finished as false and stores neither a state nor a remembered result, since the answer
// belongs to the proxy as it was before.
TEST_F(ProxiesPageTest, AnInvalidatedTestIsDropped) {
  LoadWith({P("A")});
  backend.Hold(true, false);
  std::vector<bool> finished;
  page.Test(page.proxies[0], [&](bool, bool f, const std::string&) { finished.push_back(f); });
  ASSERT_TRUE(loop.RunUntil([&] { return backend.InFlight() == 1; }));
  page.Invalidate({"A"});
  backend.Release(1);
  ASSERT_TRUE(loop.RunUntil([&] { return !finished.empty(); }));
  EXPECT_EQ(finished, (std::vector<bool>{false}));
  EXPECT_FALSE(page.tests.contains("A"));
  EXPECT_TRUE(loop.prefs.proxy_tests.empty());
}

// Known phrases become short labels whatever their letter case, also inside a JSON message that
// has text around it. An empty error gives the fallback label passed as the second argument. An
// empty JSON message leaves the whole text as it is.
TEST_F(ProxiesPageTest, ErrorLabels) {
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {base::Error(), "unreachable"},
      {base::Error::New("read tcp 127.0.0.1:1: i/o timeout"), "timeout"},
      {base::Error::New("context deadline: operation timed out"), "timeout"},
      {base::Error::New("dial tcp: connect: connection refused"), "refused"},
      {base::Error::New("lookup x: no such host"), "unreachable"},
      {base::Error::New("connect: no route to host"), "unreachable"},
      {base::Error::New("proxy answered 407 Proxy Authentication Required"), "auth failed"},
      {base::Error::New("bad credentials"), "auth failed"},
      {base::Error::New(R"(engine: {"code":5,"message":"Connection Refused by peer"} trailing)"), "refused"},
      {base::Error::New(R"(engine: {"message":""} short)"), R"(engine: {"message":""} short)"},
      {base::Error::New(std::string(41, 'x')), std::string(40, 'x') + "…"},
      {base::Error::New(std::string(40, 'y')), std::string(40, 'y')},
      {base::Error::New(
           "节点检测失败节点检测失败节点检测失败节点检测失败节点检测失败节点检测失败节点检测失败节点检测失败x"),
       "节点检测失败节点检测失败节点检测失败节点检测失败节点检测失败节点检测失败节点检测"
       "…"},
  };
  // Long texts are cut after 40 characters, not bytes: 41 of 'x' become 40 and an ellipsis, 40 of
  // 'y' stay whole, and the Chinese text keeps 40 characters although each takes three bytes in
  // UTF-8.
  for (const auto& c : cases) EXPECT_EQ(ProxyLibraryError(c.err, "unreachable"), c.want) << c.err.message();
  // An error text that contains the fallback label is reduced to that label.
  EXPECT_EQ(ProxyLibraryError(base::Error::New("连接 无法连接"), "无法连接"), "无法连接");
  // A probe error is found through its wrapping and goes before the phrase match: the label names
  // the stage and gives the probe's reason, although the inner text would otherwise read as
  // "timeout". The wrapping text is left out.
  const base::Error probe =
      base::Wrap(proxy::NewProbeError(proxy::kStageLatency, base::Error::New("i/o timeout")), "test proxy");
  const auto* detail = probe.As<proxy::ProbeError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(ProxyLibraryError(probe, "unreachable"), "代理检测（延迟检测）：" + detail->reason());
}

// One list serves all the checks, so each filter is set back before the next is tried. The search
// also matches the port, and a source of "subscription:" plus an id picks a single subscription.
TEST_F(ProxiesPageTest, FilterSearchAndSort) {
  std::vector<db::Proxy> list;
  db::Proxy a = P("a", "", "proxy 10");
  a.Port = 443;
  a.LatencyMs = 300;
  a.LastStatus = "ok";
  a.TrafficRx = 10;
  db::Proxy b = P("b", "", "Proxy 9");
  b.LatencyMs = 0;
  b.TrafficRx = 500;
  b.TrafficTx = 500;
  db::Proxy c = P("c", "", "alpha");
  c.Protocol = "vmess";
  c.Source = "subscription";
  c.SubscriptionID = "s1";
  c.SubscriptionName = "Sub";
  c.LatencyMs = 100;
  c.LastStatus = "ok";
  db::Proxy d = P("d", "", "beta");
  d.LatencyMs = 50;
  d.SubscriptionMissing = true;
  LoadWith({a, b, c, d});

  page.search = "443";
  EXPECT_EQ(Names(), (std::vector<std::string>{"proxy 10"}));
  page.search = "";
  page.protocol = "vmess";
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha"}));
  page.protocol = "all";
  page.source = "subscription:s1";
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha"}));
  page.source = "manual";
  EXPECT_EQ(Names(), (std::vector<std::string>{"proxy 10", "Proxy 9", "beta"}));
  page.source = "all";

  // A city of the last test counts unless the test state is idle.
  loop.prefs.proxy_tests["b"] = ProxyTestResult{.ip = "9.9.9.9", .city = "Zürich"};
  page.search = "zürich";
  EXPECT_TRUE(Names().empty());  // b is idle after its load
  page.tests["b"] = {"ok", ""};
  EXPECT_EQ(Names(), (std::vector<std::string>{"Proxy 9"}));
  page.search = "";

  // Names sort without regard to case and with digits read as numbers, so "Proxy 9" comes before
  // "proxy 10".
  page.sort_key = "name";
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "beta", "Proxy 9", "proxy 10"}));
  // Only good measurements are ranked: c with 100, then a with 300. The 50 of d does not put it
  // first, because its last status is not "ok", and b counts as untested once its state is idle
  // again.
  page.sort_key = "latency";
  page.tests["b"] = {"idle", ""};
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "proxy 10", "beta", "Proxy 9"}));
  page.sort_desc = true;
  // Failed (d) and untested (b) stay last, ordered by name.
  EXPECT_EQ(Names(), (std::vector<std::string>{"proxy 10", "alpha", "beta", "Proxy 9"}));
  page.SyncSort("traffic", false);
  EXPECT_TRUE(page.sort_desc);
  // b leads with 500 in each direction against 10 received for a.
  EXPECT_EQ(Names().front(), "Proxy 9");
}

// The search texts and sort keys kept between frames follow every new
// list: other proxies at the same places, a rename, a shorter list.
TEST_F(ProxiesPageTest, CachedKeysFollowEachLoad) {
  auto proxy = [](const char* id, const char* name, const char* host) {
    db::Proxy p = P(id, "", name);
    p.Host = host;
    return p;
  };
  page.sort_key = "name";
  LoadWith({proxy("a", "delta", "10.0.0.1"), proxy("b", "alpha", "10.0.0.2"), proxy("c", "charlie", "10.0.0.3")});
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "charlie", "delta"}));
  page.search = "10.0.0.3";
  EXPECT_EQ(Names(), (std::vector<std::string>{"charlie"}));

  // The same ids in another order, one renamed, one host moved.
  LoadWith({proxy("c", "bravo", "10.0.0.9"), proxy("a", "delta", "10.0.0.3"), proxy("b", "alpha", "10.0.0.2")});
  EXPECT_EQ(Names(), (std::vector<std::string>{"delta"}));
  page.search = "";
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "bravo", "delta"}));
  page.sort_key = "protocol";
  page.sort_desc = true;
  // All three share one protocol, so the names decide, and they stay ascending although the sort
  // is descending.
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "bravo", "delta"})) << "ties by name";

  // Other proxies in fewer places.
  page.sort_key = "name";
  page.sort_desc = false;
  // The list shrinks from three to two, e takes the place that c had, and b moves from third to
  // second, so no key kept by place still fits.
  LoadWith({proxy("e", "echo", "10.0.0.5"), proxy("b", "alpha", "10.0.0.2")});
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "echo"}));
  page.search = "10.0.0.5";
  EXPECT_EQ(Names(), (std::vector<std::string>{"echo"}));
}

TEST_F(ProxiesPageTest, ScopeChangesResetPageAndSelection) {
  LoadWith({P("A"), P("B")});
  // The first call takes the current filters as the baseline. The next one finds them unchanged
  // and leaves page 3 alone, even though two proxies cannot fill three pages: SyncScope does not
  // limit the page number.
  page.SyncScope();
  page.page = 3;
  page.selected = {"A"};
  page.SyncScope();
  EXPECT_EQ(page.page, 3);
  page.search = "a";
  page.SyncScope();
  EXPECT_EQ(page.page, 1);
  EXPECT_TRUE(page.selected.empty());
}

// The filter selects list what the whole library holds: protocols in byte
// order under the protocol table's labels (others upper-cased), and one
// source option per subscription, keyed by its id or, without one, its name.
TEST_F(ProxiesPageTest, FilterOptionsComeFromTheWholeLibrary) {
  db::Proxy vmess = P("v");
  vmess.Protocol = "vmess";
  db::Proxy old = P("w");
  old.Protocol = "wireguard";
  db::Proxy socks4 = P("s4");
  socks4.Protocol = "socks4";
  auto sub = [](const char* id, const char* subscription_id, const char* name) {
    db::Proxy p = P(id);
    p.Source = "subscription";
    p.SubscriptionID = subscription_id;
    p.SubscriptionName = name;
    return p;
  };
  LoadWith({old, vmess, socks4, P("m"), sub("a", "s1", ""), sub("b", "s1", ""), sub("c", "", "Named"),
            sub("d", "s2", "Second")});
  // This search hides every proxy, yet the options below must stay complete.
  page.search = "nothing matches this";
  using Options = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(page.ProtocolOptions(), (Options{{"all", "All protocols"},
                                             {"socks4", "SOCKS4a"},
                                             {"socks5", "SOCKS5"},
                                             {"vmess", "VMess"},
                                             {"wireguard", "WIREGUARD"}}));
  // a and b share s1 and give one option, whose label ends after the separator because the
  // subscription has no name. c has no id and is keyed by its name. The order is not that of the
  // keys, where "Named" would come before "s1".
  EXPECT_EQ(page.SourceOptions(), (Options{{"all", "All sources"},
                                           {"manual", "Manual"},
                                           {"subscription", "Subscription"},
                                           {"subscription:s1", "Subscription · "},
                                           {"subscription:Named", "Subscription · Named"},
                                           {"subscription:s2", "Subscription · Second"}}));
  page.search = "";
  page.source = "subscription:s1";
  EXPECT_EQ(page.Filtered().size(), 2u);
  page.ClearFilters();
  EXPECT_EQ(page.source, "all");
  EXPECT_EQ(page.Filtered().size(), 8u);
}

// The import button checks the input of the shown format only, blanks
// counting as empty; switching the format keeps both inputs.
TEST_F(ProxiesPageTest, ImportInputOfTheShownFormat) {
  page.OpenImport();
  ProxyImportState& in = page.importer;
  EXPECT_EQ(in.format, "lines");
  EXPECT_TRUE(in.Empty());
  in.text = " \n\t ";
  EXPECT_TRUE(in.Empty());
  in.text = "socks5://127.0.0.1:1080";
  EXPECT_FALSE(in.Empty());
  // The text typed for "lines" is still there, but with "json" shown only the path counts.
  in.format = "json";
  EXPECT_TRUE(in.Empty()) << "no file chosen";
  in.path = "/tmp/proxies.json";
  EXPECT_FALSE(in.Empty());
  in.format = "lines";
  EXPECT_EQ(in.text, "socks5://127.0.0.1:1080");
  EXPECT_EQ(in.path, "/tmp/proxies.json");
  // Opening the import again, unlike switching the format, clears both inputs and the last result.
  page.OpenImport();
  EXPECT_TRUE(page.importer.text.empty() && page.importer.path.empty() && !page.importer.result);
}

// A refused delete does not stop the others: A and C go, B stays, and the page shows one toast for
// the deleted and one for the refused. The fake does not remove anything from its own list, so the
// single proxy left shows that the page drops deleted entries itself. The selection is cleared
// even of B.
TEST_F(ProxiesPageTest, PartialDeletes) {
  LoadWith({P("A"), P("B"), P("C")});
  backend.refuse = {"B"};
  page.selected = {"A", "B", "C"};
  page.Remove(page.SelectedIDs());
  ASSERT_TRUE(loop.RunUntil([&] { return !page.deleting; }));
  ASSERT_EQ(page.proxies.size(), 1u);
  EXPECT_EQ(page.proxies[0].ID, "B");
  EXPECT_TRUE(page.selected.empty());
  EXPECT_NE(std::find(loop.toasts.begin(), loop.toasts.end(), "success: 2 proxies deleted"), loop.toasts.end());
  EXPECT_EQ(loop.toasts.back(), "error: 1 proxy could not be deleted; check running profiles");

  // For a single proxy the toast carries the back end's own error text instead of a count, and on
  // success the proxy's name.
  page.Remove({"B"});
  ASSERT_TRUE(loop.RunUntil([&] { return !page.deleting; }));
  EXPECT_EQ(loop.toasts.back(), "error: 代理已被其他代理设为前置代理，请先修改关联");
  backend.refuse.clear();
  page.Remove({"B"});
  ASSERT_TRUE(loop.RunUntil([&] { return !page.deleting; }));
  EXPECT_EQ(loop.toasts.back(), "success: \"B\" deleted");
}

// A name of blanks counts as missing. The display name then falls back to GeoIP and, if that is
// empty too, to host and port, with brackets around an IPv6 host. The subscription fields are
// still set when the source becomes "manual", and they must then be ignored.
TEST_F(ProxiesPageTest, NamesAndSources) {
  db::Proxy p = P("x", "", " ");
  p.Name = " ";
  p.GeoIP = "";
  p.Host = "::1";
  p.Port = 8080;
  EXPECT_EQ(ProxyDisplayName(p), "[::1]:8080");
  p.GeoIP = "5.5.5.5";
  EXPECT_EQ(ProxyDisplayName(p), "5.5.5.5");
  p.Source = "subscription";
  p.SubscriptionName = "Sub";
  p.SubscriptionMissing = true;
  EXPECT_EQ(ProxyLibrarySource(p), "Subscription · Sub · Removed");
  p.Source = "manual";
  EXPECT_EQ(ProxyLibrarySource(p), "Manual");
}

}  // namespace
}  // namespace wrenmoor::gui::proxies
