// A multiplexed session: many streams over one connection, each frame
// naming its stream. The framing is the protocol's (smux, yamux, the
// AnyTLS session layer); opening, reading, writing, half-closing, flow
// control and the reader loop are shared. Everything runs on the
// connection's executor.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "proxy/engine/net/reader.h"
#include "proxy/engine/net/stream.h"

namespace wrenmoor::proxy::engine::mux {

// Wakes every coroutine waiting at the moment of NotifyAll; waiters check
// their condition again.
class Event {
 public:
  explicit Event(net::Executor executor);
  net::Task<void> Wait();
  void NotifyAll();

 private:
  boost::asio::steady_timer timer_;
};

struct Frame {
  enum class Type { kData, kWindow, kPing, kGoAway, kControl };
  Type type = Type::kData;
  std::uint32_t stream = 0;
  bool syn = false;
  bool ack = false;
  bool fin = false;
  bool rst = false;
  std::uint32_t value = 0;   // window delta, ping payload
  std::uint8_t command = 0;  // the protocol's own command of a control frame
  std::string payload;
};

class Session;

// What a multiplexed outbound needs of a session, whatever carries its
// streams.
class StreamSession {
 public:
  virtual ~StreamSession() = default;
  // A new stream whose first bytes `first` travel with its opening.
  virtual net::Task<base::Result<std::unique_ptr<net::Stream>>> OpenStream(std::string first) = 0;
  virtual std::size_t NumStreams() const = 0;
  virtual bool Closed() const = 0;
  virtual void Close() = 0;
};

class FrameProtocol {
 public:
  virtual ~FrameProtocol() = default;
  virtual net::Task<base::Result<Frame>> ReadFrame(net::HandshakeReader& reader) = 0;
  virtual std::string Open(std::uint32_t stream) = 0;
  virtual std::string Data(std::uint32_t stream, std::string_view payload) = 0;
  virtual std::string Fin(std::uint32_t stream) = 0;
  virtual std::size_t MaxPayload() const = 0;
  // The receive window a stream starts with; 0: no flow control.
  virtual std::uint32_t InitialWindow() const { return 0; }
  virtual std::string WindowUpdate(std::uint32_t, std::uint32_t) { return {}; }
  virtual std::string PingAck(std::uint32_t) { return {}; }
  // A frame only this protocol knows; what to send back ("" for nothing).
  virtual std::string OnControl(Session&, const Frame&) { return {}; }
  // The first stream id a client opens and the step between ids.
  virtual std::uint32_t FirstStream() const { return 1; }
  virtual std::uint32_t StreamStep() const { return 2; }
};

class Session final : public StreamSession, public std::enable_shared_from_this<Session> {
 public:
  // `preface` goes out in front of the first frame.
  static std::shared_ptr<Session> Start(std::shared_ptr<net::Stream> conn, std::unique_ptr<FrameProtocol> protocol,
                                        std::string preface = {});
  ~Session() override;

  net::Task<base::Result<std::unique_ptr<net::Stream>>> OpenStream(std::string first) override;
  std::size_t NumStreams() const override { return streams_.size(); }
  bool Closed() const override { return closed_; }
  // Since when it has had no stream (when it has none).
  std::chrono::steady_clock::time_point IdleSince() const { return idle_since_; }
  void Close() override;

  // For protocols: ends one stream with an error and writes raw frames.
  void ResetStream(std::uint32_t stream, std::string message);
  net::Task<base::Error> WriteRaw(std::string bytes);
  net::Executor GetExecutor() { return conn_->GetExecutor(); }

 private:
  friend class MuxStream;
  struct StreamState;
  Session(std::shared_ptr<net::Stream> conn, std::unique_ptr<FrameProtocol> protocol, std::string preface);
  net::Task<void> ReadLoop();
  void Fail(const std::string& message);
  void Forget(std::uint32_t stream);
  void SendLater(std::string bytes);

  std::shared_ptr<net::Stream> conn_;
  std::unique_ptr<FrameProtocol> protocol_;
  std::string preface_;
  std::map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
  std::uint32_t next_stream_;
  bool closed_ = false;
  bool writing_ = false;
  Event write_done_;
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
};

}  // namespace wrenmoor::proxy::engine::mux
