#include "appevents/events.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace wrenmoor::appevents {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::shared_ptr<const Handler>> handlers;
};

Registry& Bus() {
  static Registry* registry = new Registry();  // lives for the whole process
  return *registry;
}

std::atomic<std::shared_ptr<const ClipboardFunc>>& ClipboardHook() {
  static auto* hook = new std::atomic<std::shared_ptr<const ClipboardFunc>>();
  return *hook;
}

}  // namespace

std::function<void()> Subscribe(Handler handler) {
  Registry& bus = Bus();
  std::uint64_t id;
  {
    std::unique_lock lock(bus.mu);
    id = bus.next++;
    bus.handlers.emplace(id, std::make_shared<const Handler>(std::move(handler)));
  }
  return [id] {
    Registry& b = Bus();
    std::unique_lock lock(b.mu);
    b.handlers.erase(id);
  };
}

void Emit(std::string_view name, const std::any& payload) {
  Registry& bus = Bus();
  std::vector<std::shared_ptr<const Handler>> snapshot;
  {
    std::shared_lock lock(bus.mu);
    snapshot.reserve(bus.handlers.size());
    for (const auto& [id, h] : bus.handlers) snapshot.push_back(h);
  }
  for (const auto& h : snapshot) {
    if (*h) (*h)(name, payload);
  }
}

void SetClipboardWriter(ClipboardFunc writer) {
  if (!writer) {
    ClipboardHook().store(nullptr);
    return;
  }
  ClipboardHook().store(std::make_shared<const ClipboardFunc>(std::move(writer)));
}

ClipboardFunc ClipboardWriter() {
  auto holder = ClipboardHook().load();
  return holder ? *holder : ClipboardFunc();
}

}  // namespace wrenmoor::appevents
