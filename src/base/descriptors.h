// Running out of file descriptors, which passes: a server pauses and takes
// connections again, a client fails its request; neither aborts or spins.
#pragma once

#include <atomic>
#include <cerrno>
#include <string_view>

namespace wrenmoor::base {

// Whether a call failed with `errnum` for want of a descriptor, the
// process's or the system's (EMFILE, ENFILE), or of the kernel memory a new
// socket takes (ENOBUFS, ENOMEM).
inline bool OutOfDescriptors(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

// One line when a shortage begins and one when it has passed, however many
// calls fail meanwhile. Safe from any thread.
class DescriptorShortage {
 public:
  // `who` names the part that ran short ("DevTools client").
  explicit constexpr DescriptorShortage(std::string_view who) : who_(who) {}
  // After a call that failed with `errnum`: whether it was a shortage.
  bool Failed(int errnum, std::string_view reason);
  // After a call that got its descriptors.
  void Passed();

 private:
  std::string_view who_;
  std::atomic<bool> short_{false};
};

}  // namespace wrenmoor::base
