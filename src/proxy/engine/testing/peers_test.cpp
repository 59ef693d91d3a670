#include "proxy/engine/testing/peers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace wrenmoor::proxy::engine::testing {
namespace {

// Whether the process is gone or only waits to be reaped.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto state = line.find(") ");
  return state == std::string::npos || line[state + 2] == 'Z';
}

// A process that starts a peer and is then killed: the peer must not keep
// running without it.
TEST(Peer, EndsWithTheProcessThatStartedIt) {
  TempDir dir;
  const auto pid_file = dir.path() / "peer.pid";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    Peer peer;
    std::string error;
    auto ready = [&] {
      std::ifstream in(pid_file);
      std::string text;
      return std::getline(in, text) && !text.empty();
    };
    if (!peer.Start({"sh", "-c",
                     "echo $$ > '" + pid_file.string() + "'.new && mv '" + pid_file.string() + "'.new '" +
                         pid_file.string() + "' && exec sleep 600"},
                    ready, &error)) {
      ::_exit(1);
    }
    char byte = 1;
    (void)!::write(report[1], &byte, 1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  char byte = 0;
  ASSERT_EQ(::read(report[0], &byte, 1), 1) << "the peer did not start";
  ::close(report[0]);
  pid_t peer = 0;
  std::ifstream(pid_file) >> peer;
  ASSERT_GT(peer, 0);
  EXPECT_FALSE(Ended(peer));

  ::kill(starter, SIGKILL);
  ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Ended(peer) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Ended(peer));
  if (!Ended(peer)) ::kill(peer, SIGKILL);
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::testing
