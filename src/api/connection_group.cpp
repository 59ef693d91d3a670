#include "api/connection_group.h"

#include <vector>

namespace wrenmoor::api {

bool ConnectionGroup::Add(const std::shared_ptr<ClosableConnection>& c, const std::function<bool()>& admit) {
  std::lock_guard lock(mu_);
  if (closed_ || (admit && !admit())) return false;
  connections_.insert(c);
  return true;
}

void ConnectionGroup::Remove(const std::shared_ptr<ClosableConnection>& c) {
  std::lock_guard lock(mu_);
  connections_.erase(c);
}

void ConnectionGroup::CloseConnections(bool mark_closed) {
  std::set<std::shared_ptr<ClosableConnection>> taken;
  {
    std::lock_guard lock(mu_);
    if (mark_closed) closed_ = true;
    taken.swap(connections_);
  }
  for (const auto& c : taken) c->Close();
}

bool ConnectionGroup::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t ConnectionGroup::size() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

}  // namespace wrenmoor::api
