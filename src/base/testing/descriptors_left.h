// A process out of file descriptors for real: its soft limit lowered to the
// descriptors it holds, and the rest of the table filled.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace wrenmoor::base::testing {

// Leaves the process exactly `left` free descriptors until destroyed.
class DescriptorsLeft {
 public:
  explicit DescriptorsLeft(int left) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ::setrlimit(RLIMIT_NOFILE, &limited);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    for (; left > 0 && !fillers_.empty(); --left) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~DescriptorsLeft() { Restore(); }
  DescriptorsLeft(const DescriptorsLeft&) = delete;
  DescriptorsLeft& operator=(const DescriptorsLeft&) = delete;
  void Restore() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

}  // namespace wrenmoor::base::testing
