#include "proxy/engine/dns/system_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace wrenmoor::proxy::engine::dns {

namespace asio = boost::asio;

namespace {

// Enough for the names of a page being loaded; a name that hangs holds one.
constexpr int kMaxThreads = 8;

SystemLookup::Answer GetAddrInfo(const std::string& name, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  SystemLookup::Answer answer;
  answer.status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (answer.status != 0) return answer;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    asio::ip::address address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      address = asio::ip::address_v4(bytes);
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      address = asio::ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;
    }
    bool seen = false;
    for (const auto& a : answer.addresses) seen = seen || a == address;
    if (!seen) answer.addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return answer;
}

}  // namespace

// Shared by the object and its threads, which are detached: a lookup that
// hangs in the system resolver never holds up Close.
struct SystemLookup::Shared : std::enable_shared_from_this<Shared> {
  struct Job {
    std::string name;
    int family = AF_UNSPEC;
    // Posts the answer to the waiting caller; called with `mutex` held.
    std::function<void(Answer)> deliver;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  int threads = 0;
  int idle = 0;
  bool closed = false;

  // False when closed or no thread could be started for the job.
  bool Submit(Job job) {
    std::unique_lock lock(mutex);
    if (closed) return false;
    jobs.push_back(std::move(job));
    if (idle > 0 || threads >= kMaxThreads) {
      wake.notify_one();
      return true;
    }
    try {
      std::thread([keep = shared_from_this()] { keep->Work(); }).detach();
      ++threads;
    } catch (const std::system_error&) {
      if (threads == 0) {
        jobs.pop_back();
        return false;
      }
    }
    return true;
  }

  void Work() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      wake.wait(lock, [&] { return closed || !jobs.empty(); });
      --idle;
      if (closed) break;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      Answer answer = GetAddrInfo(job.name, job.family);
      lock.lock();
      if (closed) break;
      job.deliver(std::move(answer));
    }
    --threads;
  }
};

SystemLookup::SystemLookup() : shared_(std::make_shared<Shared>()) {}

SystemLookup::~SystemLookup() { Close(); }

void SystemLookup::Close() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) return;
  shared_->closed = true;
  // Waiting callers of names no thread has taken yet learn it now.
  Answer failed;
  failed.status = EAI_AGAIN;
  for (auto& job : shared_->jobs) job.deliver(failed);
  shared_->jobs.clear();
  shared_->wake.notify_all();
}

net::Task<SystemLookup::Answer> SystemLookup::Resolve(std::string name, int family, Deadline deadline) {
  // Touched on the caller's executor only: the thread that looked the name
  // up posts its answer there.
  struct Waiting {
    bool done = false;
    Answer answer;
    asio::steady_timer* timer = nullptr;
  };
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline == kNoDeadline ? Clock::now() + kExchangeTimeout : deadline);
  auto waiting = std::make_shared<Waiting>();
  waiting->timer = &timer;
  Shared::Job job{std::move(name), family, [executor, waiting](Answer answer) {
                    asio::post(executor, [waiting, answer = std::move(answer)]() mutable {
                      waiting->answer = std::move(answer);
                      waiting->done = true;
                      if (waiting->timer) waiting->timer->cancel();
                    });
                  }};
  Answer failed;
  failed.status = EAI_AGAIN;
  if (!shared_->Submit(std::move(job))) co_return failed;
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  waiting->timer = nullptr;
  if (!waiting->done) co_return failed;
  co_return std::move(waiting->answer);
}

}  // namespace wrenmoor::proxy::engine::dns
