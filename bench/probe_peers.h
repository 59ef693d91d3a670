// Pieces shared by the probe benchmarks: the trace and 204 endpoints in a
// child process, and the thread count of this process.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "proxy/probe.h"
#include "proxy/testing/http_server.h"

namespace wrenmoor::bench {

// The trace and 204 endpoints in a child process, so that the server's
// threads are not counted as ours; the probes use them while it lives.
class ChildTraceServer {
 public:
  ChildTraceServer() {
    int ports[2], release[2];
    if (::pipe(ports) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(release[1]);
      namespace t = proxy::testing;
      t::TestHttpServer server;
      server.Handle("/generate_204", [](const t::Request&) {
        t::Reply reply;
        reply.status = 204;
        return reply;
      });
      server.Handle("/cdn-cgi/trace", [](const t::Request&) {
        t::Reply reply;
        reply.body = "ip=81.2.69.160\nloc=GB\n";
        return reply;
      });
      const std::uint16_t port = server.port();
      (void)!::write(ports[1], &port, sizeof port);
      char byte;
      (void)!::read(release[0], &byte, 1);
      server.Stop();
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(release[0]);
    release_ = release[1];
    if (::read(ports[0], &port_, sizeof port_) != sizeof port_) std::abort();
    ::close(ports[0]);
    proxy::ProbeEndpoints endpoints;
    endpoints.latency_url = Url("/generate_204");
    endpoints.trace_url = Url("/cdn-cgi/trace");
    proxy::SetProbeEndpoints(endpoints);
  }
  ~ChildTraceServer() {
    proxy::SetProbeEndpoints({});
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  std::uint16_t port_ = 0;
};

inline int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// The most threads of this process seen until Stop, sampled every 2 ms (the
// sampler itself not counted).
class ThreadSampler {
 public:
  ThreadSampler()
      : most_(ThreadCount()), thread_([this] {
          while (!done_.load()) {
            most_ = std::max(most_.load(), ThreadCount() - 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~ThreadSampler() { Stop(); }
  int Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return most_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> most_;
  std::thread thread_;
};

// The threads of this process before a run and the most seen during it,
// reported as the counters "threads_before" and "threads_most".
class ThreadWatch {
 public:
  void Report(benchmark::State& state) {
    state.counters["threads_before"] = before_;
    state.counters["threads_most"] = sampler_.Stop();
  }

 private:
  int before_ = ThreadCount();
  ThreadSampler sampler_;
};

}  // namespace wrenmoor::bench
