// The library against the real proxy service: single and batch tests
// through microsocks, dante and tinyproxy started on loopback, with the
// service wrapped to count the tests in flight, and the JSON export read
// back into a second library.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/testing/temp_dir.h"
#include "db/db.h"
#include "gui/proxies/proxies.h"
#include "gui/proxies/testing/loop.h"
#include "locales/current_locale.h"
#include "proxy/engine/testing/peers.h"
#include "proxy/testing/peers.h"
#include "services/probe_testutil.h"
#include "services/proxy_service.h"

namespace wrenmoor::gui::proxies {
namespace {

namespace fs = std::filesystem;
using proxy::engine::testing::FreePort;
using proxy::engine::testing::Peer;
using proxy::testing::Reply;
using proxy::testing::Request;
using testing::TestLoop;

// The service, counting the tests that run at once.
class CountingBackend : public ProxyBackend {
 public:
  using ProxyBackend::ProxyBackend;
  base::Result<services::TestProxyResult> TestProxy(const std::string& id) override {
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    // Raises the peak with a retry loop, as several workers may arrive together. If now is 3 and
    // seen is 2 while another worker stores 4, the exchange fails and reloads seen as 4, and the
    // loop ends without lowering the peak.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    ++calls;
    auto result = ProxyBackend::TestProxy(id);
    // Lowered only after the real test returns, so the count spans its whole duration.
    --in_flight;
    return result;
  }
  std::atomic<int> in_flight{0}, max_in_flight{0}, calls{0};
};

// One self-contained library with its own event loop, database directory, service and page, so a
// test can hold two at once. Create writes straight through the service, so the page has such
// records only after Load.
struct Library {
  explicit Library(const fs::path& dir) {
    fs::create_directories(dir);
    auto opened = db::DB::Open(dir);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    database = std::move(*opened);
    service = std::make_unique<services::ProxyService>(*database, dir.string(), nullptr);
    backend = std::make_unique<CountingBackend>(service.get());
    page = std::make_unique<ProxiesPage>(loop.Env(backend.get()));
  }
  // Drains first, so that completions still find the page, then frees the page and the service,
  // and closes the database they rest on last.
  ~Library() {
    loop.Drain();
    page.reset();
    service.reset();
    (void)database->Close();
  }
  // Returns the stored record, whose ID the tests search by. If storing fails, the test is marked
  // failed and the unsaved p comes back.
  db::Proxy Create(const std::string& name, const std::string& protocol, std::uint16_t port,
                   const std::string& user = "", const std::string& password = "") {
    db::Proxy p;
    p.Name = name;
    p.Protocol = protocol;
    p.Host = "127.0.0.1";
    p.Port = port;
    p.Username = user;
    p.Password = password;
    auto stored = service->CreateProxy(p);
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    return stored.value_or(p);
  }
  // Its ASSERTs leave only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // the test as well.
  void Load() {
    page->Load(false);
    ASSERT_TRUE(loop.RunUntil([&] { return !page->fetching; }));
    ASSERT_EQ(page->err, "");
  }

  TestLoop loop;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<services::ProxyService> service;
  std::unique_ptr<CountingBackend> backend;
  std::unique_ptr<ProxiesPage> page;
};

class LibraryPeersTest : public ::testing::Test {
 protected:
  LibraryPeersTest() { locales::SetLocale("en"); }

  std::uint16_t StartMicrosocks(Peer& peer) {
    const std::uint16_t port = FreePort();
    std::string error;
    EXPECT_TRUE(peer.Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port, &error)) << error;
    return port;
  }
  std::uint16_t StartTinyproxy(Peer& peer) {
    const std::uint16_t port = FreePort();
    const fs::path conf = fs::path(dir_.path()) / "tinyproxy.conf";
    // The temporary stream closes at the end of the statement, before tinyproxy reads the file.
    // Root is told to drop to nobody; an ordinary user cannot switch accounts, so those lines are
    // left out. BasicAuth matches the credentials the http proxies are created with.
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                        << "BasicAuth bob hunter2\nAllow 127.0.0.1\nLogLevel Critical\n"
                        << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
    std::string error;
    EXPECT_TRUE(peer.Start({"tinyproxy", "-d", "-c", conf.string()}, port, &error)) << error;
    return port;
  }

  base::testing::TempDir dir_;
  // Gives a fixed answer; the address in its ip line is the one later expected in the preferences.
  services::testing::ProbeServer server_{
      [](const Request&) { return Reply{.body = "fl=1\nip=81.2.69.160\nloc=GB\n"}; }};
};

TEST_F(LibraryPeersTest, SingleAndBatchTestsThroughPeers) {
  Peer microsocks, tinyproxy;
  const std::uint16_t socks_port = StartMicrosocks(microsocks);
  const std::uint16_t http_port = StartTinyproxy(tinyproxy);
  proxy::testing::Dante dante;
  std::string error;
  ASSERT_TRUE(dante.Start(dir_.path(), &error)) << error;

  Library lib(fs::path(dir_.path()) / "one");
  for (int i = 0; i < 4; ++i) {
    lib.Create("socks " + std::to_string(i), "socks5", socks_port);
    lib.Create("dante " + std::to_string(i), "socks5", dante.port());
    lib.Create("http " + std::to_string(i), "http", http_port, "bob", "hunter2");
  }
  // No server is started on this port, so a connection is refused. With the 4 x 3 working proxies
  // it makes the 13 expected below.
  const db::Proxy refused = lib.Create("closed", "socks5", FreePort());
  ASSERT_NO_FATAL_FAILURE(lib.Load());
  ASSERT_EQ(lib.page->proxies.size(), 13u);

  // One test of a proxy that refuses: its label and the toast.
  const db::Proxy* closed = nullptr;
  for (const auto& p : lib.page->proxies) {
    if (p.ID == refused.ID) closed = &p;
  }
  ASSERT_NE(closed, nullptr);
  lib.page->TestOne(*closed);
  ASSERT_TRUE(lib.loop.RunUntil([&] { return !lib.page->TestRunning(refused.ID); }));
  EXPECT_EQ(lib.page->tests[refused.ID].state, "fail");
  // Toasts are recorded as "kind: text", so the text here is the proxy's name, a colon and the
  // error kept in tests.
  EXPECT_EQ(lib.loop.toasts.back(), "error: closed: " + lib.page->tests[refused.ID].err);

  // A batch of the other twelve: at most five in flight, one final toast.
  std::vector<db::Proxy> twelve;
  for (const auto& p : lib.page->proxies) {
    if (p.ID != refused.ID) twelve.push_back(p);
  }
  // Forgets the single test above, so the peak belongs to the batch alone; calls is not reset and
  // so ends at 1 + 12 = 13.
  lib.backend->max_in_flight = 0;
  lib.page->TestMany(twelve, true);
  ASSERT_TRUE(lib.loop.RunUntil([&] { return !lib.page->testing; }));
  EXPECT_LE(lib.backend->max_in_flight.load(), 5);
  EXPECT_EQ(lib.backend->calls.load(), 13);
  EXPECT_EQ(lib.loop.toasts.back(), "success: Test done: 12 OK, 0 failed");
  for (const auto& p : twelve) {
    EXPECT_EQ(lib.page->tests[p.ID].state, "ok") << p.Name;
    ASSERT_TRUE(lib.loop.prefs.proxy_tests.contains(p.ID)) << p.Name;
    EXPECT_EQ(lib.loop.prefs.proxy_tests[p.ID].ip, "81.2.69.160");
    EXPECT_GT(lib.page->Latency(p), 0) << p.Name;
  }
  // The stored records carry the results, so a reload keeps them "ok".
  ASSERT_NO_FATAL_FAILURE(lib.Load());
  for (const auto& p : twelve) EXPECT_EQ(lib.page->tests[p.ID].state, "ok") << p.Name;
}

TEST_F(LibraryPeersTest, JsonExportReadsBackIntoAnotherLibrary) {
  Library one(fs::path(dir_.path()) / "one");
  one.Create("a", "socks5", 1080, "u", "p");
  one.Create("b", "http", 8080);
  const fs::path file = fs::path(dir_.path()) / "out" / "proxies.json";
  fs::create_directories(file.parent_path());
  std::vector<FileDialog> asked;
  // Answers the dialog at once with a fixed path and keeps the request, so its title, proposed
  // name and extension can be checked.
  one.page->env().save_file = [&](const FileDialog& d) {
    asked.push_back(d);
    return FileChoice{.path = file.string()};
  };
  one.page->Export("json");
  ASSERT_TRUE(one.loop.Drain());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Save proxies as JSON");
  EXPECT_EQ(asked[0].file_name, "proxies.json");
  EXPECT_EQ(asked[0].extension, "json");
  EXPECT_EQ(one.loop.toasts.back(), "success: Saved JSON → " + file.string());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets the owner read and write and gives group and
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A cancelled dialog is silent.
  const std::size_t toasts = one.loop.toasts.size();
  one.page->env().save_file = [](const FileDialog&) { return FileChoice{.cancelled = true}; };
  one.page->Export("json");
  ASSERT_TRUE(one.loop.Drain());
  EXPECT_EQ(one.loop.toasts.size(), toasts);

  // Starts from an empty database in its own directory, so the two records it ends with can come
  // only from the file.
  Library two(fs::path(dir_.path()) / "two");
  ASSERT_NO_FATAL_FAILURE(two.Load());
  two.page->OpenImport();
  two.page->importer.format = "json";
  two.page->env().open_file = [&](const FileDialog& d) {
    EXPECT_EQ(d.title, "Select JSON proxies file");
    return FileChoice{.path = file.string()};
  };
  two.page->Pick();
  // Set as soon as Pick returns, without a turn of the loop; the import itself starts with the
  // next call.
  EXPECT_EQ(two.page->importer.path, file.string());
  two.page->ImportProxies();
  // The import is followed by a reload of the list, and both must end before proxies is read.
  ASSERT_TRUE(two.loop.RunUntil([&] { return !two.page->importer.busy && !two.page->fetching; }));
  ASSERT_TRUE(two.page->importer.result.has_value());
  EXPECT_EQ(two.page->importer.result->imported, 2);
  EXPECT_TRUE(two.page->importer.open);
  EXPECT_EQ(two.page->proxies.size(), 2u);
  std::set<std::string> names;
  // A set makes the order of the records irrelevant. "b http " ends in a space because b has no
  // user name.
  for (const auto& p : two.page->proxies) names.insert(p.Name + " " + p.Protocol + " " + p.Username);
  EXPECT_EQ(names, (std::set<std::string>{"a socks5 u", "b http "}));
}

TEST_F(LibraryPeersTest, LineImportsReportBadLinesAndEmptyExports) {
  Library lib(fs::path(dir_.path()) / "one");
  ASSERT_NO_FATAL_FAILURE(lib.Load());
  std::vector<std::string> clipboard;
  // Records each write in place of the system clipboard and reports success with an empty Error.
  lib.page->env().clipboard = [&](std::string_view text) {
    clipboard.emplace_back(text);
    return base::Error();
  };
  lib.page->Export("lines");
  ASSERT_TRUE(lib.loop.Drain());
  EXPECT_EQ(lib.loop.toasts.back(), "error: No proxies to export");

  lib.page->OpenImport();
  // One bad line gives one error entry and no record.
  lib.page->importer.text = "not a link\n";
  lib.page->ImportProxies();
  ASSERT_TRUE(lib.loop.Drain());
  ASSERT_TRUE(lib.page->importer.result.has_value());
  EXPECT_EQ(lib.page->importer.result->imported, 0);
  EXPECT_EQ(lib.page->importer.result->errors.size(), 1u);
  EXPECT_EQ(lib.page->revision, 0u);  // no reload

  lib.page->importer.text = "socks5://u:p@127.0.0.1:1080#one\n";
  lib.page->ImportProxies();
  ASSERT_TRUE(lib.loop.RunUntil([&] { return !lib.page->importer.busy && !lib.page->fetching; }));
  EXPECT_EQ(lib.page->proxies.size(), 1u);
  EXPECT_EQ(lib.loop.toasts.back(), "success: Imported 1 proxy");

  lib.page->CopyURI(lib.page->proxies[0].ID);
  ASSERT_TRUE(lib.loop.Drain());
  EXPECT_EQ(lib.loop.toasts.back(), "success: Copied URI");
  // A single entry also proves that the empty export at the start wrote nothing.
  ASSERT_EQ(clipboard.size(), 1u);
  EXPECT_TRUE(clipboard[0].starts_with("socks5://")) << clipboard[0];
  // No record has this ID, so copying ends in an error toast.
  lib.page->CopyURI("gone");
  ASSERT_TRUE(lib.loop.Drain());
  // The colon in this text is the full-width character, not the ASCII one; the error that follows
  // it is left open.
  EXPECT_TRUE(lib.loop.toasts.back().starts_with("error: Copy failed："));
  lib.page->Export("lines");
  ASSERT_TRUE(lib.loop.Drain());
  EXPECT_EQ(lib.loop.toasts.back(), "success: Copied 1 proxy as URI lines");
}

}  // namespace
}  // namespace wrenmoor::gui::proxies
