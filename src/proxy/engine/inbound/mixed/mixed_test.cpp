#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "base/testing/descriptors_left.h"
#include "proxy/engine/engine.h"
#include "proxy/engine/log.h"
#include "proxy/engine/options.h"
#include "proxy/engine/registry.h"
#include "proxy/engine/testing/peers.h"

namespace wrenmoor::proxy::engine::inbound {
namespace {

class RecordingSink final : public LogSink {
 public:
  void WriteMessage(LogLevel, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  bool DisableColors() override { return true; }
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Clients in a process of their own, which has descriptors: each connects,
// greets in SOCKS5 and prints "answered" for each that was answered.
constexpr std::string_view kClients = R"(
import socket, sys, time
time.sleep(0.3)
clients = []
for _ in range(5):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.settimeout(30)
    s.sendall(b"\x05\x01\x00")
    clients.append(s)
for s in clients:
    try:
        if s.recv(2) == b"\x05\x00":
            print("answered")
    except OSError:
        pass
)";

// With no descriptor left, clients that connect wait in the listener's
// backlog: the accept loop says so once, waits for descriptors without
// spinning on the failing accept, and serves every one of them once
// descriptors are free again.
TEST(MixedInboundTest, OutOfDescriptorsItWaitsSaysSoOnceAndServesTheClientsAfter) {
  const std::uint16_t port = testing::FreePort();
  Registry registry;
  RegisterBuiltins(registry);
  auto options =
      ReadOptions(base::Sprintf(R"({"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1","listen_port":%d}],)"
                                R"("outbounds":[{"type":"direct","tag":"direct"}]})",
                                port),
                  registry);
  ASSERT_TRUE(options) << options.error().message();
  RecordingSink sink;
  auto engine = Engine::Create(*options, registry, &sink);
  ASSERT_TRUE(engine) << engine.error().message();
  ASSERT_FALSE((*engine)->Start());

  const std::string command = "python3 -c '" + std::string(kClients) + "' " + std::to_string(port);
  FILE* clients = ::popen(command.c_str(), "r");
  ASSERT_NE(clients, nullptr);
  double spent = 0;
  {
    base::testing::DescriptorsLeft none(0);
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    spent = CpuSeconds() - before;
  }
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, clients)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(clients), 0) << out;
  (*engine)->Close();

  int answered = 0;
  for (std::size_t at = 0; (at = out.find("answered", at)) != std::string::npos; at += 8) ++answered;
  EXPECT_EQ(answered, 5) << out;
  // A loop retrying the failing accept at once keeps its thread busy.
  EXPECT_LT(spent, 0.5);
  EXPECT_EQ(sink.Count("no file descriptor is free"), 1);
  EXPECT_EQ(sink.Count("accepting connections again"), 1);
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::inbound
