#include "proxy/engine/blocking.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/cancel.h"
#include "proxy/engine/engine.h"
#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine {

const base::Error ErrDeadlineExceeded = base::Error::New("i/o timeout");
const base::Error ErrClosed = base::Error::New("use of closed connection");

namespace {

// What the caller and the work on the engine's thread share: the result, or
// the news that the work ended without one (its engine went away).
template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<base::Result<T>> result;
  bool gone = false;
};

// Runs `op` on the engine's thread. When the deadline passes or `stop` is
// requested first, `cancel` runs there (closing the connection) and the call
// waits for `op` to end, then fails; without `cancel` there is nothing to
// end early, so the call fails at once and `op` ends on its own (whatever it
// still makes is destroyed on the engine's thread). When the engine goes
// away, the call fails with ErrClosed.
template <class T>
base::Result<T> RunOn(Engine& engine, std::function<net::Task<base::Result<T>>()> op, Deadline deadline,
                      std::function<void()> cancel, std::stop_token stop = {}) {
  auto slot = std::make_shared<Slot<T>>();
  // The frame owns the last reference to this: an engine that closes before
  // the work ends destroys the frame, which tells the caller.
  struct Owner {
    std::shared_ptr<Slot<T>> slot;
    ~Owner() {
      {
        std::lock_guard lock(slot->mutex);
        slot->gone = true;
      }
      slot->changed.notify_all();
    }
  };
  bool spawned = engine.Spawn([owner = std::make_shared<Owner>(slot), op]() mutable -> net::Task<void> {
    auto keep = std::move(owner);
    auto result = co_await op();
    {
      std::lock_guard lock(keep->slot->mutex);
      keep->slot->result = std::move(result);
    }
    keep->slot->changed.notify_all();
  });
  if (!spawned) return base::Fail(ErrClosed);
  std::unique_lock lock(slot->mutex);
  auto ended = [&] { return slot->result.has_value() || slot->gone; };
  bool in_time = deadline == kNoDeadline ? slot->changed.wait(lock, stop, ended)
                                         : slot->changed.wait_until(lock, stop, deadline, ended);
  if (!in_time) {
    const base::Error late = stop.stop_requested() ? base::ErrCanceled : ErrDeadlineExceeded;
    if (!cancel) return base::Fail(late);
    lock.unlock();
    if (!engine.Spawn([cancel]() -> net::Task<void> {
          cancel();
          co_return;
        })) {
      return base::Fail(ErrClosed);
    }
    lock.lock();
    slot->changed.wait(lock, ended);
    return base::Fail(late);
  }
  if (!slot->result) return base::Fail(ErrClosed);
  return std::move(*slot->result);
}

}  // namespace

Connection::Connection(std::shared_ptr<Engine> engine, std::shared_ptr<net::Stream> stream)
    : engine_(std::move(engine)), stream_(std::move(stream)) {}

Connection::~Connection() { Close(); }

std::shared_ptr<net::Stream> Connection::CurrentStream() {
  std::lock_guard lock(mutex_);
  return stream_;
}

base::Result<std::size_t> Connection::Read(std::span<char> buffer, Deadline deadline) {
  auto stream = CurrentStream();
  if (!stream) return base::Fail(ErrClosed);
  return RunOn<std::size_t>(
      *engine_,
      [stream, buffer]() -> net::Task<base::Result<std::size_t>> {
        auto read = co_await stream->ReadSome(boost::asio::buffer(buffer.data(), buffer.size()));
        if (read.bytes > 0) co_return read.bytes;
        if (read.ec == boost::asio::error::eof) co_return std::size_t{0};
        co_return base::Fail(base::Error::New("read: " + read.ec.message()));
      },
      deadline, [stream] { stream->Close(); });
}

base::Error Connection::Write(std::string_view bytes, Deadline deadline) {
  auto stream = CurrentStream();
  if (!stream) return ErrClosed;
  auto result = RunOn<bool>(
      *engine_,
      [stream, bytes]() -> net::Task<base::Result<bool>> {
        auto written = co_await stream->Write(boost::asio::buffer(bytes.data(), bytes.size()));
        if (written.ec) co_return base::Fail(base::Error::New("write: " + written.ec.message()));
        co_return true;
      },
      deadline, [stream] { stream->Close(); });
  return result ? base::kOk : result.error();
}

base::Result<std::string> Connection::ReadAll(std::size_t limit, Deadline deadline) {
  std::string out;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = Read(buffer, deadline);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
    if (out.size() > limit) return base::Fail(base::Error::New("response too long"));
  }
}

void Connection::CloseWrite() {
  auto stream = CurrentStream();
  if (!stream) return;
  engine_->Spawn([stream]() -> net::Task<void> { co_await stream->ShutdownWrite(); });
}

void Connection::Close() {
  std::shared_ptr<net::Stream> stream;
  {
    std::lock_guard lock(mutex_);
    stream = std::move(stream_);
  }
  if (!stream) return;
  engine_->Spawn([stream]() -> net::Task<void> {
    stream->Close();
    co_return;
  });
}

PacketConnection::PacketConnection(std::shared_ptr<Engine> engine, std::shared_ptr<net::PacketConn> conn)
    : engine_(std::move(engine)), conn_(std::move(conn)) {}

PacketConnection::~PacketConnection() { Close(); }

std::shared_ptr<net::PacketConn> PacketConnection::CurrentConn() {
  std::lock_guard lock(mutex_);
  return conn_;
}

base::Error PacketConnection::SendTo(std::string_view payload, std::string_view to, Deadline deadline) {
  auto destination = net::ParseDestination(to);
  if (!destination) return destination.error();
  auto conn = CurrentConn();
  if (!conn) return ErrClosed;
  auto result = RunOn<bool>(
      *engine_,
      [conn, payload, d = *destination]() -> net::Task<base::Result<bool>> {
        auto sent = co_await conn->SendTo(boost::asio::buffer(payload.data(), payload.size()), d);
        if (sent.ec) co_return base::Fail(base::Error::New("write: " + sent.ec.message()));
        co_return true;
      },
      deadline, [conn] { conn->Close(); });
  return result ? base::kOk : result.error();
}

base::Result<std::pair<std::string, std::string>> PacketConnection::ReceiveFrom(Deadline deadline) {
  auto conn = CurrentConn();
  if (!conn) return base::Fail(ErrClosed);
  return RunOn<std::pair<std::string, std::string>>(
      *engine_,
      [conn]() -> net::Task<base::Result<std::pair<std::string, std::string>>> {
        std::string buffer(65535, '\0');
        net::Destination from;
        auto got = co_await conn->ReceiveFrom(boost::asio::buffer(buffer), from);
        if (got.ec) co_return base::Fail(base::Error::New("read: " + got.ec.message()));
        buffer.resize(got.bytes);
        co_return std::pair{std::move(buffer), from.ToString()};
      },
      deadline, [conn] { conn->Close(); });
}

void PacketConnection::Close() {
  std::shared_ptr<net::PacketConn> conn;
  {
    std::lock_guard lock(mutex_);
    conn = std::move(conn_);
  }
  if (!conn) return;
  engine_->Spawn([conn]() -> net::Task<void> {
    conn->Close();
    co_return;
  });
}

base::Result<std::unique_ptr<Connection>> Dial(std::shared_ptr<Engine> engine, net::Outbound& outbound,
                                               std::string_view address, Deadline deadline, std::stop_token stop) {
  WRENMOOR_ASSIGN_OR_RETURN(auto destination, net::ParseDestination(address));
  WRENMOOR_ASSIGN_OR_RETURN(auto stream,
                            RunOn<std::shared_ptr<net::Stream>>(
                                *engine,
                                [&outbound, destination]() -> net::Task<base::Result<std::shared_ptr<net::Stream>>> {
                                  auto dialed = co_await outbound.Dial(destination);
                                  if (!dialed) co_return base::Fail(dialed.error());
                                  co_return std::shared_ptr<net::Stream>(std::move(*dialed));
                                },
                                deadline, nullptr, std::move(stop)));
  return std::make_unique<Connection>(std::move(engine), std::move(stream));
}

base::Result<std::unique_ptr<PacketConnection>> ListenPacket(std::shared_ptr<Engine> engine, net::Outbound& outbound,
                                                             std::string_view address, Deadline deadline,
                                                             std::stop_token stop) {
  WRENMOOR_ASSIGN_OR_RETURN(auto destination, net::ParseDestination(address));
  WRENMOOR_ASSIGN_OR_RETURN(
      auto conn, RunOn<std::shared_ptr<net::PacketConn>>(
                     *engine,
                     [&outbound, destination]() -> net::Task<base::Result<std::shared_ptr<net::PacketConn>>> {
                       auto opened = co_await outbound.ListenPacket(destination);
                       if (!opened) co_return base::Fail(opened.error());
                       co_return std::shared_ptr<net::PacketConn>(std::move(*opened));
                     },
                     deadline, nullptr, std::move(stop)));
  return std::make_unique<PacketConnection>(std::move(engine), std::move(conn));
}

}  // namespace wrenmoor::proxy::engine
