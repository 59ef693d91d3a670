// A kernel DevTools endpoint for the gateway's tests and benchmarks, on a
// free loopback port: the discovery documents (each answer replaceable) and
// WebSocket targets that read every message piece by piece, as the gateway
// sends it. Small messages come back as they were sent; "send <n>" is
// answered with a binary message of n bytes; anything over 1 MiB is
// answered with the text "<text|binary> <bytes> <sha256>". A WebSocket
// client for the tests sits beside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/backend.h"
#include "base/result.h"

namespace wrenmoor::api::testing {

struct FakeAnswer {
  int status = 200;
  std::string body{};
  std::string location{};  // a Location header when set
};

struct FakeDevToolsOptions {
  std::string browser_id = "4d9c2a8e-7b21-4f0e-9a43-16c0d2b8e5f7";
  std::vector<std::string> page_ids = {"C0FFEE00C0FFEE00C0FFEE00C0FFEE00"};
  // Replaces the answer of a GET path ("/json/version", ...).
  std::map<std::string, FakeAnswer> answers;
  // Accepts connections and never answers a WebSocket upgrade.
  bool stall_upgrades = false;
  // Large messages are answered with "-" for their digest.
  bool skip_digest = false;
};

class FakeDevTools {
 public:
  static base::Result<std::unique_ptr<FakeDevTools>> Start(FakeDevToolsOptions options = {});
  ~FakeDevTools();
  FakeDevTools(const FakeDevTools&) = delete;
  FakeDevTools& operator=(const FakeDevTools&) = delete;

  int port() const { return port_; }
  std::string http_url() const;
  std::string ws_url() const;  // the browser target
  std::string page_ws_url(const std::string& page_id) const;
  // A running view of this endpoint for `profile_id`.
  RuntimeInfo View(const std::string& profile_id) const;

  // Connections open now: all of them, and those past a WebSocket upgrade.
  int open_connections() const { return open_.load(); }
  int open_websockets() const { return websockets_.load(); }
  // Paths of the HTTP requests, in arrival order (with their query).
  std::vector<std::string> requests() const;

  void Stop();

 private:
  FakeDevTools() = default;
  void Accept();
  void Serve(int fd);
  FakeAnswer DefaultAnswer(const std::string& path) const;

  FakeDevToolsOptions options_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::thread acceptor_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::vector<std::string> requests_;
  std::atomic<int> open_{0};
  std::atomic<int> websockets_{0};
};

// A WebSocket client of the tests (Beast, blocking calls).
class WebSocketClient {
 public:
  WebSocketClient();
  ~WebSocketClient();
  // Opens ws://127.0.0.1:<port><target>; the answer's status when the
  // upgrade was refused (0 when no answer came), 101 on success.
  int Open(int port, const std::string& target);
  // Whether the write went through.
  bool Write(const std::string& message, bool binary);
  // A message of `bytes` copies of `fill`, sent piece by piece.
  bool WriteFilled(std::uint64_t bytes, char fill, bool binary);
  // The next message and whether it was binary; none when the connection
  // ended. `expected` bytes are reserved for it.
  std::optional<std::pair<std::string, bool>> Read(std::size_t expected = 0);
  // The next message's length and whether it was binary, read piece by
  // piece and dropped.
  std::optional<std::pair<std::uint64_t, bool>> ReadCounted();
  void Close();  // drops the connection

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "ws://127.0.0.1:<port>/path" split into port and target; false otherwise.
bool SplitLoopbackURL(const std::string& url, int& port, std::string& target);

}  // namespace wrenmoor::api::testing
