// The system's resolver (getaddrinfo, so /etc/hosts, nsswitch and the
// resolver configuration of this machine) on threads of its own: several
// names at once, none of them on the thread that asks.
#pragma once

#include <memory>
#include <string>

#include "proxy/engine/dns/transport.h"

namespace wrenmoor::proxy::engine::dns {

class SystemLookup {
 public:
  SystemLookup();
  ~SystemLookup();
  SystemLookup(const SystemLookup&) = delete;
  SystemLookup& operator=(const SystemLookup&) = delete;

  struct Answer {
    int status = 0;  // 0, or the EAI_ code of getaddrinfo
    Addresses addresses;
  };
  // The addresses of `name` in `family` (AF_INET or AF_INET6), or the
  // status EAI_AGAIN when the deadline passes or the lookup was closed
  // first. Resumes on the caller's executor.
  net::Task<Answer> Resolve(std::string name, int family, Deadline deadline);

  // Lookups still running finish on their threads and are dropped; later
  // ones fail at once. Call it while the executors of waiting callers
  // still exist.
  void Close();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace wrenmoor::proxy::engine::dns
