// The kernel's DevTools endpoint on 127.0.0.1: the port file the kernel
// writes into the profile directory, the endpoint check that trusts an
// address only when the port file and the endpoint's own version answer
// agree, and the one browser WebSocket message that asks the kernel to
// close. HTTP and WebSocket on Beast, each call bounded by its time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wrenmoor::browser {

inline constexpr std::string_view kLarkspireDevToolsPortFile = "DevToolsActivePort";
// {"id":1,"method":"Browser.close"}
inline constexpr std::string_view kLarkspireBrowserCloseMessage = R"({"id":1,"method":"Browser.close"})";

// Removes a stale port file; absent is success, anything but a regular
// file is refused.
base::Error RemoveLarkspireDevToolsPort(const std::filesystem::path& profile_dir);

// What the port file names: the DevTools port and the browser target's path.
struct LarkspireDevToolsAddress {
  int port = 0;
  std::string path;  // "/devtools/browser/..."
};

// The port file's address when it is a regular file of exactly the port and
// the browser path; none otherwise.
std::optional<LarkspireDevToolsAddress> ReadLarkspireDevToolsPortFile(const std::filesystem::path& profile_dir);

// The browser's WebSocket URL when /json/version on `address` (within
// `timeout`) names that address and the expected major; empty otherwise.
std::string LarkspireDevToolsEndpointAt(std::chrono::milliseconds timeout, const LarkspireDevToolsAddress& address,
                                        std::string_view expected_major);

// The same for the address the profile's port file names.
std::string LarkspireDevToolsEndpoint(std::chrono::milliseconds timeout, const std::filesystem::path& profile_dir,
                                      std::string_view expected_major);

// The port of a trusted WebSocket URL ("ws://127.0.0.1:<port>/..."), 0 when
// it does not parse.
int LarkspireDevToolsURLPort(std::string_view websocket_url);

// Opens the WebSocket within `timeout` (which also covers the send), asks
// `still_ours` and, when it agrees, sends the close message. Whether the
// message was sent; the connection is dropped without waiting for a reply.
bool SendLarkspireBrowserClose(std::string_view websocket_url, std::chrono::milliseconds timeout,
                               const std::function<bool()>& still_ours);

}  // namespace wrenmoor::browser
