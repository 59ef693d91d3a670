#include "base/context.h"

#include <condition_variable>
#include <vector>

namespace wrenmoor::base {

const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

Context::Context(Ptr parent, Clock::time_point deadline) : parent_(std::move(parent)), deadline_(deadline) {
  if (parent_) deadline_ = std::min(deadline_, parent_->deadline_);
}

Context::~Context() {
  if (parent_ && parent_callback_ != 0) parent_->RemoveOnDone(parent_callback_);
}

Context::Ptr Context::Background() { return Ptr(new Context(nullptr, Clock::time_point::max())); }

Context::Ptr Context::WithCancel(const Ptr& parent) { return WithDeadline(parent, Clock::time_point::max()); }

Context::Ptr Context::WithDeadline(const Ptr& parent, Clock::time_point deadline) {
  Ptr child(new Context(parent, deadline));
  if (parent) {
    std::weak_ptr<Context> weak = child;
    child->parent_callback_ = parent->OnDone([weak] {
      if (auto alive = weak.lock()) alive->Cancel();
    });
  }
  return child;
}

Context::Ptr Context::WithTimeout(const Ptr& parent, Clock::duration timeout) {
  auto now = Clock::now();
  auto deadline = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  return WithDeadline(parent, deadline);
}

void Context::Cancel() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  changed_.notify_all();
  for (auto& [id, callback] : callbacks) callback();
}

Error Context::Err() const {
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return ErrCanceled;
  }
  if (parent_) {
    if (auto err = parent_->Err(); err == ErrCanceled) return err;
  }
  if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) return ErrDeadlineExceeded;
  return kOk;
}

std::uint64_t Context::OnDone(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      auto id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void Context::RemoveOnDone(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

bool Context::SleepUntil(Clock::time_point until) const {
  until = std::min(until, deadline_);
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [this] { return cancelled_; });
  lock.unlock();
  return !Done();
}

ContextCancelToken::ContextCancelToken(Context::Ptr ctx)
    : ctx_(std::move(ctx)), token_(std::make_shared<CancelToken>()) {
  hook_ = ctx_->OnDone([token = token_] { token->Cancel(); });
  const auto deadline = ctx_->Deadline();
  if (deadline == Context::Clock::time_point::max()) return;
  deadline_watch_ = std::jthread([token = token_, deadline](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    if (!wake.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested()) token->Cancel();
  });
}

ContextCancelToken::~ContextCancelToken() {
  if (deadline_watch_.joinable()) {
    deadline_watch_.request_stop();
    deadline_watch_.join();
  }
  ctx_->RemoveOnDone(hook_);
}

}  // namespace wrenmoor::base
