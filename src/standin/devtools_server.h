// The kernel's DevTools port: Chromium's HTTP endpoints and WebSockets
// served by the stand-in itself on a free port of 127.0.0.1, from a thread
// of its own, while Chromium listens on no port at all. It serves the
// user this process runs as, and nobody else: a connection from another
// user's socket is closed before a byte of it is read or written.
//
// What the endpoints need of Chromium goes through the multiplexer, which
// lives on the thread that drives the pipe: that thread runs what the
// server left for it (RunPending) whenever wake_fd() is readable.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "standin/devtools_mux.h"

namespace wrenmoor::standin {

class DevToolsServer {
 public:
  // Listens and serves at once. `version` is Browser.getVersion's result,
  // `resources` Chromium's resource pack (for "/json/protocol").
  static base::Result<std::unique_ptr<DevToolsServer>> Start(DevToolsMux& mux, const Json& version,
                                                             const std::filesystem::path& resources);
  // Closes every connection.
  ~DevToolsServer();
  DevToolsServer(const DevToolsServer&) = delete;
  DevToolsServer& operator=(const DevToolsServer&) = delete;

  int port() const;
  // "/devtools/browser/<id>", the browser WebSocket's path.
  std::string browser_path() const;

  int wake_fd() const;
  void RunPending();

 private:
  struct Impl;
  explicit DevToolsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wrenmoor::standin
