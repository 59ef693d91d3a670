// bench-deps: api services_localapi services db
// GET /api/v1/profiles over 10,000 and 100,000 stored profiles (each with a
// generated fingerprint, cookies and tags; every third in one of two
// groups, every fourth on a saved proxy, every third running), through the
// program's services over loopback, against SQLite's own run of the
// equivalent query on the same file through the sqlite3 library with its
// defaults (the page of the 20 profile columns ordered newest first with
// LIMIT/OFFSET, and its COUNT(*)). The live status is not stored, so the
// status filter's equivalent is the unfiltered query. The store is filled
// through the profile repository, one creation after another.
//   - BM_Page: one client, the first, a middle and the last page of 50,
//     unfiltered and with each filter; `ratio` is the median request over
//     the median SQLite run (goal: at most 1.5).
//   - BM_SixteenClients: 16 clients on their own connections each read 200
//     pages spread over the list; `p99_ratio` is the p99 over one client's
//     median on the same pages (goal: at most 3), `rss_ratio` the resident
//     set after them over the one before (goal: at most 1.2).
//   - BM_PageAfterWrite: the first page after a write to the store.
//   - BM_Running: GET /api/v1/profiles/running, one client.
//   - BM_Create: POST /api/v1/profiles at 1,000, 10,000 and 100,000 stored
//     profiles, the status monitor running at its period; `ratio_to_1000`
//     is the mean of 200 over the mean at 1,000 (goal: at most 1.2).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "db/group.h"
#include "db/groups.h"
#include "db/profiles.h"
#include "db/proxies.h"
#include "db/proxy.h"
#include "jsonutil/json.h"
#include "proc_status.h"
#include "profile_services.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace wrenmoor;
using Clock = std::chrono::steady_clock;

constexpr int kPageSize = 50;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process so far, all threads.
double ProcessCpuMs() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(use.ru_utime) + ms(use.ru_stime);
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// A kept-alive loopback connection to the server.
class Client {
 public:
  explicit Client(int port) : socket_(ioc_) {
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)});
  }
  // The answer's body; a status other than `want` stops the program.
  std::string Send(http::verb verb, const std::string& target, int want, std::string body = {}) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, std::string("Bearer ") + bench::kToken);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    req.keep_alive(true);
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    if (res.result_int() != want)
      Die("unexpected answer " + std::to_string(res.result_int()) + ": " + res.body().substr(0, 300));
    return std::move(res.body());
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// The filters of the list; each has its SQL equivalent and a value.
enum Filter { kNone, kSearch, kGroup, kProxy, kStatus, kFilters };
const char* const kFilterNames[] = {"none", "q", "group_id", "proxy_id", "status"};

struct Store {
  // With `monitoring` the status monitor runs at its own period from the
  // services' start, as in the program, and no profile runs.
  explicit Store(int n, bool monitoring = false)
      : count(n), services(monitoring ? std::chrono::milliseconds(3000) : std::chrono::hours(1)) {
    const std::string fp = bench::GeneratedFingerprint(*services.browser);
    for (const char* name : {"Shops", "Ads"}) {
      db::Group g{.Name = name, .Color = "#6366f1", .Icon = "folder"};
      bench::Check(db::Groups(*services.store.db).CreateGroup(g), "group");
      groups.push_back(g.ID);
    }
    db::Proxy proxy{.Name = "exit", .Protocol = "socks5", .Host = "127.0.0.1", .Port = 1080};
    bench::Check(db::Proxies(*services.store.db).CreateProxy(proxy), "proxy");
    proxy_id = proxy.ID;
    const auto started = Clock::now();
    db::Profiles rows(*services.store.db);
    for (int i = 0; i < n; ++i) {
      db::Profile p = Sample(i, fp);
      bench::Check(rows.CreateProfile(p), "create profile");
      if (i % 3 == 0 && !monitoring) services.runtime->Run(p.id);
    }
    fill_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    server = services.Serve();
    if (monitoring) bench::Check(services.browser->ServiceStartup(base::Context::Background()), "start the services");
    if (sqlite3_open_v2((services.store.dir.path() + "/wrenmoor.db").c_str(), &anchor, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      Die("open the store with sqlite3");
    }
  }
  ~Store() {
    sqlite3_close(anchor);
    server.reset();
    (void)services.browser->ServiceShutdown();
  }
  db::Profile Sample(int i, const std::string& fp) {
    db::Profile p;
    p.name = "Profile " + std::to_string(i);
    p.kernel_family = "larkspire";
    p.fingerprint.json = fp;
    p.cookies = R"([{"name":"sid","value":"secret","domain":".example.com","path":"/"}])";
    p.tags = std::vector<std::string>{"shop", "vip"};
    p.open_urls = std::vector<std::string>{"https://example.com/"};
    if (i % 3 == 1) p.group_id = groups[static_cast<std::size_t>(i / 3) % 2];
    if (i % 4 == 2) p.proxy_id = proxy_id;
    return p;
  }
  std::string Value(Filter f) const {
    switch (f) {
      case kSearch:
        return "profile 1";
      case kGroup:
        return groups[0];
      case kProxy:
        return proxy_id;
      case kStatus:
        return "running";
      default:
        return "";
    }
  }
  std::string Query(Filter f, int page) const {
    std::string q = "/api/v1/profiles?page=" + std::to_string(page) + "&page_size=" + std::to_string(kPageSize);
    if (f == kSearch) return q + "&q=profile%201";
    if (f != kNone) q += std::string("&") + kFilterNames[f] + "=" + Value(f);
    return q;
  }
  std::string Where(Filter f) const {
    switch (f) {
      case kSearch:
        return "WHERE (instr(lower(name), ?1) OR instr(id, ?1) OR CAST((SELECT display_id FROM profile_display_ids "
               "WHERE profile_id=profiles.id) AS TEXT) = ?1)";
      case kGroup:
        return "WHERE group_id=?1";
      case kProxy:
        return "WHERE proxy_id=?1";
      default:
        return "WHERE ?1 IS NOT NULL OR 1";
    }
  }
  // SQLite's run: the page's rows, every column read, and the count.
  std::int64_t AnchorRun(Filter f, int page) {
    const std::string where = Where(f);
    const std::string value = f == kStatus ? "" : Value(f);
    const std::string sql =
        "SELECT id, name, kernel_family, group_id, proxy_id, extension_group_id, fingerprint, kernel_settings, "
        "cookies, open_urls, tags, platform, proxy, launch_args, notes, status, created_at, updated_at, "
        "(SELECT display_id FROM profile_display_ids WHERE profile_id=profiles.id), "
        "(SELECT json_group_array(extension_id) FROM profile_extensions WHERE profile_id=profiles.id) "
        "FROM profiles " +
        where + " ORDER BY created_at DESC, id LIMIT " + std::to_string(kPageSize) + " OFFSET " +
        std::to_string((page - 1) * kPageSize);
    std::size_t bytes = 0;
    auto run = [&](const std::string& text, bool count) -> std::int64_t {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(anchor, text.c_str(), -1, &st, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(anchor));
      sqlite3_bind_text(st, 1, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      std::int64_t result = 0;
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (count) result = sqlite3_column_int64(st, 0);
        for (int c = 0; !count && c < sqlite3_column_count(st); ++c) {
          sqlite3_column_text(st, c);
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        }
      }
      if (rc != SQLITE_DONE) Die(sqlite3_errmsg(anchor));
      sqlite3_finalize(st);
      return result;
    };
    run(sql, false);
    benchmark::DoNotOptimize(bytes);
    return run("SELECT COUNT(*) FROM profiles " + where, true);
  }
  int Pages(std::int64_t total) const {
    return std::max<int>(1, static_cast<int>((total + kPageSize - 1) / kPageSize));
  }

  int count;
  bench::ProfileServices services;
  std::vector<std::string> groups;
  std::string proxy_id;
  std::unique_ptr<api::Server> server;
  sqlite3* anchor = nullptr;
  double fill_seconds = 0;
};

// One store at a time: the last one asked for, made again for another size.
Store& TheStore(int n, bool monitoring = false) {
  static std::unique_ptr<Store> store;
  static bool monitored = false;
  if (!store || store->count != n || monitored != monitoring) {
    store.reset();
    store = std::make_unique<Store>(n, monitoring);
    monitored = monitoring;
  }
  return *store;
}

std::int64_t TotalOf(const std::string& body) {
  auto parsed = jsonutil::Parse(body);
  if (!parsed || !parsed->contains("total")) Die("no total in " + body.substr(0, 200));
  return (*parsed)["total"].get<std::int64_t>();
}

// Args: profiles, filter, position (0 first, 1 middle, 2 last).
void BM_Page(benchmark::State& state) {
  Store& s = TheStore(static_cast<int>(state.range(0)));
  const auto filter = static_cast<Filter>(state.range(1));
  Client client(s.server->port());
  const std::int64_t total = TotalOf(client.Send(http::verb::get, s.Query(filter, 1), 200));
  const std::int64_t counted = s.AnchorRun(filter, 1);
  if (filter != kStatus && total != counted) Die("total " + std::to_string(total) + " != " + std::to_string(counted));
  const int pages = s.Pages(total);
  const int page = state.range(2) == 0 ? 1 : state.range(2) == 1 ? (pages + 1) / 2 : pages;
  const std::string target = s.Query(filter, page);
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::string body = client.Send(http::verb::get, target, 200);
    auto t1 = Clock::now();
    s.AnchorRun(filter, page);
    auto t2 = Clock::now();
    if (body.find("secret") != std::string::npos) Die("a secret in the answer");
    ours.push_back(Ms(t1 - t0));
    theirs.push_back(Ms(t2 - t1));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["ms"] = Quantile(ours, 0.5);
  state.counters["sqlite_ms"] = Quantile(theirs, 0.5);
  state.counters["ratio"] = Quantile(ours, 0.5) / Quantile(theirs, 0.5);
  state.counters["page"] = page;
  state.counters["total"] = static_cast<double>(total);
  state.counters["fill_s"] = s.fill_seconds;
  state.SetLabel(kFilterNames[filter]);
}

template <int kCount>
void PageArgs(benchmark::internal::Benchmark* b) {
  for (int f = kNone; f < kFilters; ++f) {
    for (int position = 0; position < 3; ++position) b->Args({kCount, f, position});
  }
}
// SQLite's run of a middle or last page of 100,000 takes seconds.
BENCHMARK(BM_Page)->Apply(PageArgs<10'000>)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_Page)->Apply(PageArgs<100'000>)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Page i of a client's 200: spread over the whole list, as the clients
// would page through it.
int SpreadPage(int client, int i, int pages) { return 1 + static_cast<int>((client * 7919L + i * 104729L) % pages); }

void BM_SixteenClients(benchmark::State& state) {
  Store& s = TheStore(static_cast<int>(state.range(0)));
  constexpr int kClients = 16;
  constexpr int kPagesEach = 200;
  Client one(s.server->port());
  const int pages = s.Pages(TotalOf(one.Send(http::verb::get, s.Query(kNone, 1), 200)));
  std::vector<double> alone;
  const double alone_cpu0 = ProcessCpuMs();
  for (int i = 0; i < 40; ++i) {
    const auto t0 = Clock::now();
    one.Send(http::verb::get, s.Query(kNone, SpreadPage(i % kClients, i, pages)), 200);
    alone.push_back(Ms(Clock::now() - t0));
  }
  const double alone_cpu_ms = (ProcessCpuMs() - alone_cpu0) / 40;
  const double rest_kib = static_cast<double>(bench::StatusKiB("VmRSS:"));
  const double rest_anon_kib = static_cast<double>(bench::StatusKiB("RssAnon:"));
  const std::int64_t waits_before = s.services.store.db->Stats().wait_count;
  std::vector<double> latencies;
  const double many_cpu0 = ProcessCpuMs();
  for (auto _ : state) {
    std::vector<std::vector<double>> each(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Client client(s.server->port());
        for (int i = 0; i < kPagesEach; ++i) {
          const auto t0 = Clock::now();
          client.Send(http::verb::get, s.Query(kNone, SpreadPage(c, i, pages)), 200);
          each[static_cast<std::size_t>(c)].push_back(Ms(Clock::now() - t0));
        }
      });
    }
    for (auto& t : clients) t.join();
    for (auto& e : each) latencies.insert(latencies.end(), e.begin(), e.end());
  }
  const double many_cpu_ms = (ProcessCpuMs() - many_cpu0) / static_cast<double>(latencies.size());
  const double after_kib = static_cast<double>(bench::StatusKiB("VmRSS:"));
  const double after_anon_kib = static_cast<double>(bench::StatusKiB("RssAnon:"));
  state.counters["one_client_ms"] = Quantile(alone, 0.5);
  state.counters["p50_ms"] = Quantile(latencies, 0.5);
  state.counters["p99_ms"] = Quantile(latencies, 0.99);
  state.counters["p99_ratio"] = Quantile(latencies, 0.99) / Quantile(alone, 0.5);
  state.counters["rest_rss_mib"] = rest_kib / 1024;
  state.counters["after_rss_mib"] = after_kib / 1024;
  state.counters["rss_ratio"] = after_kib / rest_kib;
  // The anonymous part alone, without the database file's mapped pages.
  state.counters["anon_rest_mib"] = rest_anon_kib / 1024;
  state.counters["anon_after_mib"] = after_anon_kib / 1024;
  state.counters["anon_ratio"] = after_anon_kib / rest_anon_kib;
  // CPU time of the whole process (server and clients) per page, alone and
  // with 16 clients: on a loaded machine the latencies say as much of the
  // other programs as of this one, while CPU time spent on waiting and
  // contention shows here.
  state.counters["cpu_ms_alone"] = alone_cpu_ms;
  state.counters["cpu_ms_16"] = many_cpu_ms;
  state.counters["cpu_ratio"] = many_cpu_ms / alone_cpu_ms;
  // Borrowers of a pooled connection that had to wait for one.
  state.counters["pool_waits"] = static_cast<double>(s.services.store.db->Stats().wait_count - waits_before);
}
BENCHMARK(BM_SixteenClients)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The first page after a write: the list's keys are read again, every row
// walked. One client; `ms` is the median request.
void BM_PageAfterWrite(benchmark::State& state) {
  Store& s = TheStore(static_cast<int>(state.range(0)));
  Client client(s.server->port());
  std::vector<double> times;
  int round = 0;
  for (auto _ : state) {
    bench::Check(s.services.store.db->Exec("INSERT OR REPLACE INTO settings(key, value) VALUES('bench', ?)",
                                           std::to_string(++round)),
                 "write");
    const auto t0 = Clock::now();
    client.Send(http::verb::get, s.Query(kNone, 1), 200);
    times.push_back(Ms(Clock::now() - t0));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["ms"] = Quantile(times, 0.5);
}
BENCHMARK(BM_PageAfterWrite)->Arg(10'000)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// GET /api/v1/profiles/running over the same store (every third profile
// running), one client; `ms` is the median request.
void BM_Running(benchmark::State& state) {
  Store& s = TheStore(static_cast<int>(state.range(0)));
  Client client(s.server->port());
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    client.Send(http::verb::get, "/api/v1/profiles/running", 200);
    times.push_back(Ms(Clock::now() - t0));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["ms"] = Quantile(times, 0.5);
}
BENCHMARK(BM_Running)->Arg(10'000)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One profile created through REST, as a client sends it.
std::string CreateBody(const std::string& fingerprint, int i) {
  return R"({"name":"Created )" + std::to_string(i) + R"(","kernel_family":"larkspire","fingerprint":)" + fingerprint +
         "}";
}

std::vector<double> CreateMs(Store& s, int rounds) {
  Client client(s.server->port());
  const std::string fp = bench::GeneratedFingerprint(*s.services.browser);
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    client.Send(http::verb::post, "/api/v1/profiles", 201, CreateBody(fp, i));
    times.push_back(Ms(Clock::now() - t0));
  }
  return times;
}

void BM_Create(benchmark::State& state) {
  static double at_1000 = 0;
  const int n = static_cast<int>(state.range(0));
  Store& s = TheStore(n, true);
  std::vector<double> times;
  for (auto _ : state) times = CreateMs(s, 200);
  double mean = 0;
  for (double t : times) mean += t / static_cast<double>(times.size());
  if (n == 1000) at_1000 = mean;
  state.counters["mean_ms"] = mean;
  state.counters["median_ms"] = Quantile(times, 0.5);
  state.counters["max_ms"] = Quantile(times, 1.0);
  if (at_1000 > 0) state.counters["ratio_to_1000"] = mean / at_1000;
}
BENCHMARK(BM_Create)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
