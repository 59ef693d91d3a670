// One running instance per data directory. The first start holds an
// exclusive flock on "<runtime dir>/<key>.lock", where the runtime dir is
// $XDG_RUNTIME_DIR/wrenmoor (else "wrenmoor-<uid>" in the temporary
// directory; 0700, ours, not a link) and the key the first 16 hex digits
// of the SHA-256 of the absolute data directory. Beside the lock it listens
// on "<key>.sock"; a later start that finds the lock held sends its
// arguments and working directory there as one JSON line and ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

class QLocalServer;

namespace wrenmoor::desktop {

struct InstancePaths {
  std::filesystem::path lock;
  std::filesystem::path socket;
};

// Creates the runtime dir when missing and checks it.
base::Result<InstancePaths> InstancePathsFor(const std::filesystem::path& data_dir);

// What a second start hands over.
struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};
std::string EncodeHandover(const Handover& handover);
base::Result<Handover> DecodeHandover(std::string_view line);

// This process's arguments after the program path and its working directory.
Handover CurrentHandover();

// Sends `handover` to the running instance, retrying the connection until
// `patience` has passed (the first instance listens only once its window
// exists), and waits until the line was read.
base::Error HandOver(const std::filesystem::path& socket, const Handover& handover,
                     std::chrono::milliseconds patience = std::chrono::seconds(5));

// The running instance's side, on the main loop: each complete line that
// decodes is passed to `received`.
class HandoverServer {
 public:
  explicit HandoverServer(std::function<void(const Handover&)> received);
  ~HandoverServer();
  HandoverServer(const HandoverServer&) = delete;
  HandoverServer& operator=(const HandoverServer&) = delete;

  // Replaces a stale socket file (the caller holds the lock) and listens.
  base::Error Listen(const std::filesystem::path& socket);

 private:
  void Accept();

  std::function<void(const Handover&)> received_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace wrenmoor::desktop
