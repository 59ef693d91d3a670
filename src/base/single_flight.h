// Calls that share one run of their work: while work for a key runs, later
// calls with the same key wait for it instead of starting their own, and
// all receive its result. The work runs on a thread that the caller's
// `spawn` provides, so that every waiter (its first caller included) may
// stop waiting when its own context ends while the work goes on for the
// others.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"

namespace wrenmoor::base {

template <typename T>
class SingleFlight {
 public:
  using Spawn = std::function<void(std::function<void()>)>;

  // The result of the run for `key` (started now through `spawn` unless one
  // is running), or none when `ctx` ended first.
  std::optional<T> Do(const Context::Ptr& ctx, const std::string& key, std::function<T()> work, const Spawn& spawn) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      auto& slot = calls_[key];
      if (!slot) {
        slot = std::make_shared<Call>();
        leader = true;
      }
      call = slot;
    }
    if (leader) {
      spawn([this, key, call, work = std::move(work)]() mutable {
        T value = work();
        work = nullptr;
        {
          std::lock_guard lock(mu_);
          if (auto it = calls_.find(key); it != calls_.end() && it->second == call) calls_.erase(it);
        }
        {
          std::lock_guard lock(call->mu);
          call->value = std::move(value);
        }
        call->done.notify_all();
      });
    }
    return Wait(ctx, call);
  }

  // How many runs are going on (tests).
  std::size_t running() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable done;
    std::optional<T> value;
  };

  static std::optional<T> Wait(const Context::Ptr& ctx, const std::shared_ptr<Call>& call) {
    // The hook may still run after the wait on another thread: it keeps the call.
    const std::uint64_t hook = ctx->OnDone([call] {
      std::lock_guard lock(call->mu);
      call->done.notify_all();
    });
    std::optional<T> out;
    {
      std::unique_lock lock(call->mu);
      const auto deadline = ctx->Deadline();
      auto ready = [&] { return call->value.has_value() || ctx->Done(); };
      if (deadline == Context::Clock::time_point::max()) {
        call->done.wait(lock, ready);
      } else {
        call->done.wait_until(lock, deadline, ready);
      }
      if (call->value) out = *call->value;
    }
    ctx->RemoveOnDone(hook);
    return out;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace wrenmoor::base
