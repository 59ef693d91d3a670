// The long-lived connections (DevTools bridges) of one HTTP server
// activation, so that a token change, a stop or a move to another address
// can close them all. Closing collects under the lock and acts after
// releasing it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace wrenmoor::api {

// Something a group can close; Close must be safe to call more than once
// and from any thread.
class ClosableConnection {
 public:
  virtual ~ClosableConnection() = default;
  virtual void Close() = 0;
};

class ConnectionGroup {
 public:
  // Adds the connection unless the group is closed or `admit` (run under
  // the group's lock) refuses it.
  bool Add(const std::shared_ptr<ClosableConnection>& c, const std::function<bool()>& admit = nullptr);
  void Remove(const std::shared_ptr<ClosableConnection>& c);
  // Closes every connection; with `mark_closed` the group accepts no more.
  void CloseConnections(bool mark_closed);
  bool closed() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::set<std::shared_ptr<ClosableConnection>> connections_;
};

}  // namespace wrenmoor::api
