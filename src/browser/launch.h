// The kernel's command line and environment: the check of extra launch
// arguments against the switches only the launch itself sets, and the
// environment the kernel runs with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace wrenmoor::browser {

// The kernel log inside the profile directory.
inline constexpr std::string_view kLarkspireLogDirName = ".wrenmoor";
inline constexpr std::string_view kLarkspireLogFileName = "browser.log";

// The switches only the launch may set, compared case-insensitively on the
// part before the first "=".
inline constexpr std::string_view kLarkspireManagedFlags[] = {"--gpu-launcher",
                                                              "--user-data-dir",
                                                              "--profile-directory",
                                                              "--utility-cmd-prefix",
                                                              "--extended-parameters",
                                                              "--renderer-cmd-prefix",
                                                              "--remote-debugging-pipe",
                                                              "--remote-debugging-port",
                                                              "--browser-subprocess-path",
                                                              "--remote-debugging-address"};

// Refuses the first argument that names a managed switch (named as
// written) or holds a NUL.
base::Error ValidateLarkspireNativeArgs(const std::vector<std::string>& arguments);

// `base` without the entries named in `unset` or in `set` (names compared
// case-insensitively when asked), then `set` in order.
std::vector<std::string> FilterLarkspireNativeEnvironment(const std::vector<std::string>& base,
                                                          const std::vector<std::string>& set,
                                                          const std::vector<std::string>& unset, bool fold_case);
// The same over this process's environment, names compared exactly.
std::vector<std::string> LarkspireNativeEnvironment(const std::vector<std::string>& set,
                                                    const std::vector<std::string>& unset);

}  // namespace wrenmoor::browser
