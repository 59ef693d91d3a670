// Chromium's DevTools served from a loopback port of the kernel's own, for
// hosts where the kernel may not take Chromium's listening socket: a
// listener on 127.0.0.1 that relays every connection, bytes unchanged, to
// Chromium's port. Chromium names the WebSocket addresses after the Host
// header, so its answers point back at this port. One thread of its own
// does the relaying until the relay goes away.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/result.h"

namespace wrenmoor::standin {

class DevToolsRelay {
 public:
  // Listens on a free port of 127.0.0.1 and relays to 127.0.0.1:`target`.
  static base::Result<std::unique_ptr<DevToolsRelay>> Start(int target);
  ~DevToolsRelay();
  DevToolsRelay(const DevToolsRelay&) = delete;
  DevToolsRelay& operator=(const DevToolsRelay&) = delete;

  int port() const { return port_; }

 private:
  DevToolsRelay(int listener, int stop, int port, int target);
  void Run();

  int listener_;
  int stop_;  // an eventfd: readable once the relay is to end
  int port_;
  int target_;
  std::thread thread_;
};

}  // namespace wrenmoor::standin
