// A context for work that other threads may stop: cancelled by its owner,
// by a parent, or when its deadline passes. Blocking work passes Deadline()
// to its waits and registers OnDone callbacks that end a blocked call (for
// example by closing a connection).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/cancel.h"
#include "base/error.h"

namespace wrenmoor::base {

// "context deadline exceeded"
extern const Error ErrDeadlineExceeded;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using Ptr = std::shared_ptr<Context>;

  static Ptr Background();
  static Ptr WithCancel(const Ptr& parent);
  // Also done at the parent's deadline when that is earlier.
  static Ptr WithDeadline(const Ptr& parent, Clock::time_point deadline);
  static Ptr WithTimeout(const Ptr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its children; runs the callbacks once.
  void Cancel();
  // ErrCanceled, ErrDeadlineExceeded or nil.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // Clock::time_point::max() without deadline.
  Clock::time_point Deadline() const { return deadline_; }
  // The earlier of `deadline` and the context's.
  Clock::time_point Earlier(Clock::time_point deadline) const { return std::min(deadline, deadline_); }

  // Runs `callback` when the context is cancelled (at once when it already
  // is). The deadline passing alone does not run it: waits use Deadline().
  // Returns an id for RemoveOnDone.
  std::uint64_t OnDone(std::function<void()> callback);
  void RemoveOnDone(std::uint64_t id);

  // Sleeps until `until` or until the context is done; false when done.
  bool SleepUntil(Clock::time_point until) const;

 private:
  Context(Ptr parent, Clock::time_point deadline);

  Ptr parent_;
  std::uint64_t parent_callback_ = 0;
  Clock::time_point deadline_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

// A cancel token that follows a context, for work that checks tokens: it is
// cancelled when the context is cancelled or its deadline passes.
class ContextCancelToken {
 public:
  explicit ContextCancelToken(Context::Ptr ctx);
  ~ContextCancelToken();
  ContextCancelToken(const ContextCancelToken&) = delete;
  ContextCancelToken& operator=(const ContextCancelToken&) = delete;

  const CancelToken& token() const { return *token_; }

 private:
  Context::Ptr ctx_;
  // Shared with the context's hook, which may run after the hook is removed.
  std::shared_ptr<CancelToken> token_;
  std::uint64_t hook_ = 0;
  std::jthread deadline_watch_;
};

}  // namespace wrenmoor::base
