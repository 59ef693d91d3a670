#include "standin/devtools_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

namespace wrenmoor::standin {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

base::Error Errno(const char* what) { return base::Error::New(std::string(what) + ": " + std::strerror(errno)); }

// One direction of a relayed connection: what was read from `from` and
// not yet written to `to`.
struct Flow {
  int from;
  int to;
  std::string pending;
  bool ended = false;  // `from` has nothing more; `to` was shut for writing once pending was out
};

// A client connection and its connection to Chromium.
struct Pair {
  int client;
  int upstream;
  Flow up{client, upstream, {}};
  Flow down{upstream, client, {}};
  bool failed = false;
  bool done() const { return failed || (up.ended && down.ended && up.pending.empty() && down.pending.empty()); }
};

void Pump(Flow& flow, short revents_from, short revents_to, bool& failed) {
  if (flow.pending.empty() && !flow.ended && (revents_from & (POLLIN | POLLHUP | POLLERR))) {
    char buffer[kChunk];
    const ssize_t n = ::read(flow.from, buffer, sizeof buffer);
    if (n > 0) {
      flow.pending.assign(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      flow.ended = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      failed = true;
      return;
    }
  }
  if (!flow.pending.empty() && (revents_to & POLLOUT)) {
    const ssize_t n = ::send(flow.to, flow.pending.data(), flow.pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      flow.pending.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      failed = true;
      return;
    }
  }
  if (flow.ended && flow.pending.empty()) ::shutdown(flow.to, SHUT_WR);
}

}  // namespace

base::Result<std::unique_ptr<DevToolsRelay>> DevToolsRelay::Start(int target) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return base::Fail(Errno("socket"));
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const base::Error err = Errno("listen on 127.0.0.1");
    ::close(listener);
    return base::Fail(err);
  }
  const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    const base::Error err = Errno("eventfd");
    ::close(listener);
    return base::Fail(err);
  }
  return std::unique_ptr<DevToolsRelay>(new DevToolsRelay(listener, stop, ntohs(address.sin_port), target));
}

DevToolsRelay::DevToolsRelay(int listener, int stop, int port, int target)
    : listener_(listener), stop_(stop), port_(port), target_(target), thread_([this] { Run(); }) {}

DevToolsRelay::~DevToolsRelay() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(listener_);
  ::close(stop_);
}

void DevToolsRelay::Run() {
  std::list<Pair> pairs;
  for (;;) {
    std::vector<pollfd> fds{{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Pair& pair : pairs) {
      const short client = static_cast<short>((pair.up.pending.empty() && !pair.up.ended ? POLLIN : 0) |
                                              (pair.down.pending.empty() ? 0 : POLLOUT));
      const short upstream = static_cast<short>((pair.down.pending.empty() && !pair.down.ended ? POLLIN : 0) |
                                                (pair.up.pending.empty() ? 0 : POLLOUT));
      fds.push_back({pair.client, client, 0});
      fds.push_back({pair.upstream, upstream, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    std::size_t at = 2;
    for (Pair& pair : pairs) {
      const short client = fds[at++].revents;
      const short upstream = fds[at++].revents;
      Pump(pair.up, client, upstream, pair.failed);
      if (!pair.failed) Pump(pair.down, upstream, client, pair.failed);
    }
    for (auto it = pairs.begin(); it != pairs.end();) {
      if (!it->done()) {
        ++it;
        continue;
      }
      ::close(it->client);
      ::close(it->upstream);
      it = pairs.erase(it);
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        // Chromium listens on the same machine: the connection is made at once.
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(target_);
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          if (upstream >= 0) ::close(upstream);
          ::close(client);
          continue;
        }
        ::fcntl(upstream, F_SETFL, ::fcntl(upstream, F_GETFL) | O_NONBLOCK);
        pairs.push_back(Pair{client, upstream});
      }
    }
  }
  for (const Pair& pair : pairs) {
    ::close(pair.client);
    ::close(pair.upstream);
  }
}

}  // namespace wrenmoor::standin
