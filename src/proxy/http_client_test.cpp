#include "proxy/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace wrenmoor::proxy {
namespace {

using namespace std::chrono_literals;

// What the test sees of a SlowClose connection, kept apart from it so that
// a close still running when the connection is destroyed is seen rather
// than being a use of freed memory.
struct CloseRecord {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id owner = std::this_thread::get_id();
  bool closed = false;
  bool closing = false;  // a close from another thread is inside Close
  bool destroyed = false;
  bool destroyed_while_closing = false;
};

// Answers the head of a long body and then waits to be closed. A close from
// any thread but the test's (a cancel) stays inside Close until the
// connection is destroyed or 300 ms pass, as a real close that has woken
// the reader but not yet returned does.
class SlowClose final : public Conn {
 public:
  explicit SlowClose(std::shared_ptr<CloseRecord> record) : record_(std::move(record)) {}
  ~SlowClose() override {
    std::lock_guard lock(record_->mutex);
    record_->destroyed = true;
    record_->destroyed_while_closing = record_->closing;
    record_->changed.notify_all();
  }
  base::Result<std::size_t> Read(std::span<char> buffer, Deadline deadline) override {
    std::unique_lock lock(record_->mutex);
    constexpr std::string_view head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
    if (sent_ < head.size()) {
      const std::size_t n = std::min(buffer.size(), head.size() - sent_);
      std::memcpy(buffer.data(), head.data() + sent_, n);
      sent_ += n;
      return n;
    }
    record_->changed.wait_until(lock, deadline, [&] { return record_->closed; });
    if (!record_->closed) return base::Fail(ErrIOTimeout);
    return base::Fail(base::Error::New("use of closed connection"));
  }
  base::Error Write(std::string_view, Deadline) override { return base::kOk; }
  void Close() override {
    const std::shared_ptr<CloseRecord> record = record_;  // `this` may be gone when the wait ends
    std::unique_lock lock(record->mutex);
    record->closed = true;
    record->changed.notify_all();
    if (std::this_thread::get_id() == record->owner || record->destroyed) return;
    record->closing = true;
    record->changed.wait_for(lock, 300ms, [&] { return record->destroyed; });
    record->closing = false;
  }

 private:
  std::shared_ptr<CloseRecord> record_;
  std::size_t sent_ = 0;
};

// A cancel on another thread closes the connection while the response is
// let go of: the connection is destroyed only after that close returned.
TEST(HttpClientCancel, ConnectionOutlivesACloseFromTheCancel) {
  auto record = std::make_shared<CloseRecord>();
  HttpClientOptions options;
  options.dial = [record](const std::string&, std::uint16_t,
                          const base::Context::Ptr&) -> base::Result<std::unique_ptr<Conn>> {
    return std::unique_ptr<Conn>(std::make_unique<SlowClose>(record));
  };
  HttpClient client(std::move(options));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto response = client.Do(ctx, {.url = "http://slow.test/"});
  ASSERT_TRUE(response) << response.error().message();
  ASSERT_EQ((*response)->status(), 200);

  std::thread canceller([&] { ctx->Cancel(); });
  bool closing = false;
  {
    std::unique_lock lock(record->mutex);
    closing = record->changed.wait_for(lock, 10s, [&] { return record->closing || record->destroyed; });
    closing = closing && record->closing;
  }
  response->reset();
  canceller.join();
  EXPECT_TRUE(closing) << "the cancel closes the connection";
  std::lock_guard lock(record->mutex);
  EXPECT_TRUE(record->destroyed);
  EXPECT_FALSE(record->destroyed_while_closing) << "the connection was destroyed inside a close";
}

}  // namespace
}  // namespace wrenmoor::proxy
