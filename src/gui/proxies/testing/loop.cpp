#include "gui/proxies/testing/loop.h"

namespace wrenmoor::gui::proxies::testing {

db::Proxy P(std::string id, std::string upstream, std::string name) {
  db::Proxy p;
  p.ID = std::move(id);
  p.Name = name.empty() ? p.ID : std::move(name);
  p.Protocol = "socks5";
  p.Host = "10.0.0.1";
  p.Port = 1080;
  p.UpstreamProxyID = std::move(upstream);
  p.Source = "manual";
  return p;
}

TestLoop::~TestLoop() {
  Drain();
  for (auto& t : threads_) t.join();
}

void TestLoop::Start(std::function<std::function<void()>()> work) {
  std::lock_guard lock(mu_);
  ++out_;
  ++started_;
  threads_.emplace_back([this, work = std::move(work)] {
    std::function<void()> done = work();
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(done));
    --out_;
    cv_.notify_all();
  });
}

int TestLoop::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool TestLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition may also hang on the jobs' own threads: it is checked
  // again at least every 5 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::function<void()> next;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !queue_.empty(); })) continue;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
  return true;
}

bool TestLoop::Drain(std::chrono::milliseconds timeout) {
  return RunUntil(
      [this] {
        std::lock_guard lock(mu_);
        return out_ == 0 && queue_.empty();
      },
      timeout);
}

PageEnv TestLoop::Env(ProxyBackend* backend) {
  PageEnv env;
  env.proxy = backend;
  env.jobs = this;
  env.notify = [this](std::string_view kind, std::string_view text) {
    toasts.push_back(std::string(kind) + ": " + std::string(text));
    return std::to_string(toasts.size());
  };
  env.dismiss = [this](std::string_view id) { dismissed.emplace_back(id); };
  env.prefs = [this]() -> const Prefs& { return prefs; };
  env.set_prefs = [this](const std::function<void(Prefs&)>& change) {
    change(prefs);
    ++prefs_changes;
  };
  env.language = [] { return std::string("en"); };
  env.runtime_text = [](std::string_view s) { return std::string(s); };
  env.runtime_error = [](const base::Error& e) { return e.message(); };
  return env;
}

}  // namespace wrenmoor::gui::proxies::testing
