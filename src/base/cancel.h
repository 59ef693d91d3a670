// Cancellation of long work (downloads, extraction, hashing): the caller
// keeps a CancelToken and cancels it from any thread; the work checks it
// between steps and gives up with its error.
#pragma once

#include <atomic>

#include "base/error.h"

namespace wrenmoor::base {

// "context canceled"
extern const Error ErrCanceled;

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void Cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // ErrCanceled once cancelled, nil before.
  Error Err() const noexcept { return cancelled() ? ErrCanceled : Error{}; }

  // A token that is never cancelled.
  static const CancelToken& Never();

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace wrenmoor::base
