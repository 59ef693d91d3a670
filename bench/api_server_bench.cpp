// bench-deps: db api
// The REST server answering GET /api/v1/health over keep-alive while every
// request is logged to a real database file: latency at a paced 1,000
// requests a second (p50 and p99), the most one client sustains, and 50
// concurrent clients (requests per second; every request must have its log
// row).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "api/openapi.h"
#include "api/server.h"
#include "bench_db.h"
#include "db/request_log.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using wrenmoor::bench::Check;

struct Fixture : wrenmoor::bench::TempDB {
  Fixture() {
    auto opened = wrenmoor::db::RequestLogStore::OpenPersistent(*db, wrenmoor::api::OpenAPIEndpoints);
    if (!opened) Check(opened.error(), "log");
    log = std::move(*opened);
    wrenmoor::api::ServerConfig config;
    config.port = 0;
    config.log = [this](wrenmoor::db::RequestLogEntry e) { return log->Add(std::move(e)); };
    server = std::make_unique<wrenmoor::api::Server>(std::move(config));
    server->SetToken(std::string(64, 'a'));
    Check(server->RebindAddress("127.0.0.1", 0), "bind");
  }
  std::int64_t Rows() {
    auto n = db->QueryInt64("SELECT COUNT(*) FROM api_request_logs");
    if (!n) Check(n.error(), "count");
    return n->value_or(0);
  }
  std::unique_ptr<wrenmoor::db::RequestLogStore> log;
  std::unique_ptr<wrenmoor::api::Server> server;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

class Client {
 public:
  explicit Client(int port) : socket_(ioc_) {
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)});
    req_.method(http::verb::get);
    req_.target("/api/v1/health");
    req_.version(11);
    req_.set(http::field::host, "127.0.0.1");
    req_.keep_alive(true);
  }
  void Get() {
    http::write(socket_, req_);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    if (res.result_int() != 200) std::abort();
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  http::request<http::empty_body> req_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_Paced1000PerSecond(benchmark::State& state) {
  Client client(Shared().server->port());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < 2000; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
      const auto t = Clock::now();
      client.Get();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
}

void BM_OneClientFlatOut(benchmark::State& state) {
  Client client(Shared().server->port());
  for (auto _ : state) client.Get();
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FiftyClients(benchmark::State& state) {
  constexpr int kClients = 50;
  constexpr int kEach = 200;
  double rate = 0;
  for (auto _ : state) {
    const auto before = Shared().Rows();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([] {
        Client client(Shared().server->port());
        for (int i = 0; i < kEach; ++i) client.Get();
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rate = kClients * kEach / seconds;
    if (Shared().Rows() - before != kClients * kEach) {
      std::fprintf(stderr, "log rows lost\n");
      std::abort();
    }
  }
  state.counters["requests_per_s"] = rate;
}

BENCHMARK(BM_Paced1000PerSecond)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OneClientFlatOut)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FiftyClients)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
