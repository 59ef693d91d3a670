#include "appevents/events.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wrenmoor::appevents {
namespace {

// The bus is process-wide: every test removes what it registers.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  Handler handler() {
    return [this](std::string_view name, const std::any& payload) {
      std::lock_guard lock(mu);
      std::string entry(name);
      if (auto* id = std::any_cast<std::string>(&payload)) entry += "=" + *id;
      seen.push_back(entry);
    };
  }
};

TEST(EventBusTest, EmitWithoutSubscribersDoesNothing) { Emit(kProfilesChanged); }

TEST(EventBusTest, EachHandlerSeesEveryEventInEmissionOrder) {
  Recorder a, b;
  auto off_a = Subscribe(a.handler());
  auto off_b = Subscribe(b.handler());
  Emit(kProfilesChanged);
  Emit(kSubscriptionsChanged, std::string("sub-1"));
  Emit(kGroupsChanged);
  const std::vector<std::string> want{"profiles:changed", "subscriptions:changed=sub-1", "groups:changed"};
  EXPECT_EQ(a.seen, want);
  EXPECT_EQ(b.seen, want);
  off_a();
  off_b();
}

TEST(EventBusTest, UnsubscribeStopsDeliveryAndIsIdempotent) {
  Recorder a, b;
  auto off_a = Subscribe(a.handler());
  auto off_b = Subscribe(b.handler());
  Emit(kProxiesChanged);
  off_a();
  off_a();  // a second run changes nothing, in particular not b's registration
  Emit(kGroupsChanged);
  EXPECT_EQ(a.seen, std::vector<std::string>{"proxies:changed"});
  EXPECT_EQ(b.seen, (std::vector<std::string>{"proxies:changed", "groups:changed"}));
  off_b();
}

TEST(EventBusTest, HandlersMaySubscribeAndUnsubscribeWhileRunning) {
  int self_calls = 0, late_calls = 0;
  std::function<void()> off_self;
  std::function<void()> off_late;
  off_self = Subscribe([&](std::string_view, const std::any&) {
    ++self_calls;
    off_self();  // would deadlock if the lock were held during the call
    if (!off_late) off_late = Subscribe([&](std::string_view, const std::any&) { ++late_calls; });
  });
  Emit(kProfilesChanged);
  EXPECT_EQ(self_calls, 1);
  EXPECT_EQ(late_calls, 0) << "a handler added during an Emit is not called by it";
  Emit(kProfilesChanged);
  EXPECT_EQ(self_calls, 1);
  EXPECT_EQ(late_calls, 1);
  off_late();
}

TEST(EventBusTest, ConcurrentEmittersReachEveryHandler) {
  Recorder r;
  auto off = Subscribe(r.handler());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) Emit(kProxyDiagnosticProgress);
    });
  }
  for (auto& t : threads) t.join();
  off();
  EXPECT_EQ(r.seen.size(), 400u);
}

TEST(ClipboardHookTest, SetReadAndClear) {
  EXPECT_FALSE(ClipboardWriter());
  std::string written;
  SetClipboardWriter([&](std::string_view text) {
    written = std::string(text);
    return true;
  });
  auto writer = ClipboardWriter();
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer("socks5://h:1"));
  EXPECT_EQ(written, "socks5://h:1");
  SetClipboardWriter(nullptr);
  EXPECT_FALSE(ClipboardWriter());
  EXPECT_TRUE(writer("still usable")) << "a writer already read stays valid";
}

}  // namespace
}  // namespace wrenmoor::appevents
