// Splits [0, n) into contiguous ranges and runs them on a few threads at
// once, returning when every range is done. `fn` runs once per range and
// must not throw; small counts run on the calling thread alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace wrenmoor::base {

template <typename Fn>
void ParallelRanges(std::size_t n, std::size_t min_per_thread, Fn&& fn) {
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({cores, std::size_t{8}, n / std::max<std::size_t>(1, min_per_thread)});
  if (threads <= 1) {
    if (n > 0) fn(std::size_t{0}, n);
    return;
  }
  const std::size_t per = (n + threads - 1) / threads;
  std::vector<std::jthread> workers;
  workers.reserve(threads - 1);
  for (std::size_t begin = per; begin < n; begin += per) {
    workers.emplace_back([&fn, begin, end = std::min(n, begin + per)] { fn(begin, end); });
  }
  fn(std::size_t{0}, std::min(n, per));
}

}  // namespace wrenmoor::base
