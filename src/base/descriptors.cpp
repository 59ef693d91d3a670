#include "base/descriptors.h"

#include <string>

#include "base/log.h"

namespace wrenmoor::base {

bool DescriptorShortage::Failed(int errnum, std::string_view reason) {
  if (!OutOfDescriptors(errnum)) return false;
  if (!short_.exchange(true)) {
    log::Error(std::string(who_) + ": no file descriptor is free; failing until one is", {{"error", reason}});
  }
  return true;
}

void DescriptorShortage::Passed() {
  if (short_.load(std::memory_order_relaxed) && short_.exchange(false)) {
    log::Info(std::string(who_) + ": file descriptors are free again");
  }
}

}  // namespace wrenmoor::base
