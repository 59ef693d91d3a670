#include "proxy/diagnostics.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "base/sprintf.h"
#include "i18n/translate.h"
#include "proxy/engine/blocking.h"
#include "proxy/engine/dns/message.h"
#include "proxy/probe.h"
#include "proxy/stun.h"
#include "proxy/url.h"

namespace wrenmoor::proxy {

using Clock = std::chrono::steady_clock;
using engine::net::Destination;

namespace detail {
// When set, the speed workers use the client it makes instead of DiagnosticHTTPClient. They call
// it from their own threads, so it must bear concurrent calls.
std::function<std::unique_ptr<HttpClient>(Runtime&)> speed_client_for_testing;
}

// Recognised with Is(), also when wrapped by %w with a longer text. RunDiagnostics then reports
// "unsupported" instead of "fail".
const base::Error ErrDiagnosticUnsupported = base::Error::New("此节点或检测服务器不支持该项诊断");

// The attached detail makes RunDiagnostics show this message as it stands instead of passing it
// through SafeProbeError.
base::Error NewDiagnosticFailure(std::string message) {
  return base::Error::WithDetail(std::move(message), std::make_shared<DiagnosticFailure>());
}

// Modes other than "tcp" and "download" get the upload label. The status code is kept in the
// detail besides the text.
base::Error NewDiagnosticEndpointError(std::string_view mode, int status) {
  std::string_view label = mode == "tcp" ? "TCP 测试地址" : mode == "download" ? "下载测速服务" : "上传测速服务";
  return base::Error::WithDetail(
      base::Sprintf("%s返回 HTTP %d；测试服务拒绝请求，不能据此认定代理连接失败", label, status),
      std::make_shared<DiagnosticEndpointError>(std::string(mode), status));
}

namespace {

using LogFunction = std::function<void(std::string_view level, std::string message)>;

// Upper bound of one upload body, 1 MiB, so a worker's buffer does not grow with MaxBytes.
constexpr std::int64_t kUploadBufferLimit = 1048576;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::int64_t Millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The diagnostic's UDP destination as "ip:port"; a name is resolved here.
base::Result<std::string> ResolveUDP(const std::string& server, bool ipv4_only) {
  WRENMOOR_ASSIGN_OR_RETURN(auto destination, engine::net::ParseDestination(server));
  addrinfo hints{};
  // The NAT test asks for IPv4 addresses; the DNS test accepts either family.
  hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(destination.host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) {
    // Lookup failures share one text whatever the resolver said; the LookupFailure detail is what
    // code should match on.
    return base::Fail(base::Error::WithDetail(base::Sprintf("lookup %s: no such host", destination.host),
                                              std::make_shared<LookupFailure>()));
  }
  // Just the first address found is used. The buffer has room for the longest IPv6 text, and the
  // list may be freed once the address has been copied into it.
  char text[INET6_ADDRSTRLEN] = {};
  if (found->ai_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, text, sizeof text);
  }
  ::freeaddrinfo(found);
  return Destination{text, destination.port}.ToString();
}

// A datagram channel through the runtime. One reader thread waits for
// datagrams without a deadline, so a round trip that times out leaves the
// association (and its mapped port) as it was; the channel is closed as soon
// as the context is cancelled, which ends the reader.
class DatagramChannel {
 public:
  using Datagram = std::pair<std::string, std::string>;  // payload, source

  static base::Result<std::unique_ptr<DatagramChannel>> Open(const base::Context::Ptr& ctx, Runtime& runtime,
                                                             const std::string& destination) {
    if (!runtime.SupportsUDP()) return base::Fail(base::Errorf("%w：当前协议未启用 UDP", ErrDiagnosticUnsupported));
    WRENMOOR_ASSIGN_OR_RETURN(auto conn, runtime.ListenPacket(destination, ctx));
    auto channel = std::unique_ptr<DatagramChannel>(new DatagramChannel(ctx, std::move(conn)));
    channel->cancel_ = std::make_shared<CancelTarget>(channel->conn_.get());
    channel->hook_ = ctx->OnDone([target = channel->cancel_] { target->Close(); });
    return channel;
  }
  ~DatagramChannel() {
    ctx_->RemoveOnDone(hook_);
    cancel_->Forget();
    conn_->Close();
    if (reader_.joinable()) reader_.join();
  }

  // The reader starts after the first datagram left: some outbounds open
  // their socket only then.
  base::Error SendTo(std::string_view payload, const std::string& to, engine::Deadline deadline) {
    auto err = conn_->SendTo(payload, to, deadline);
    // A joinable reader_ means the reader was started, so later sends do not start another.
    // reader_ has no lock, so sends must come from one thread at a time.
    if (!err && !reader_.joinable()) reader_ = std::thread([this] { ReadAll(); });
    return err;
  }

  // The next datagram; ErrIOTimeout past the deadline.
  base::Result<Datagram> Receive(engine::Deadline deadline) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_until(lock, deadline, [this] { return !queue_.empty() || error_; })) {
      return base::Fail(ErrIOTimeout);
    }
    // The queue is looked at before the error, so datagrams that arrived before the reader failed
    // are still delivered.
    if (queue_.empty()) return base::Fail(error_);
    auto datagram = std::move(queue_.front());
    queue_.pop_front();
    return datagram;
  }

 private:
  DatagramChannel(base::Context::Ptr ctx, std::unique_ptr<engine::PacketConnection> conn)
      : ctx_(std::move(ctx)), conn_(std::move(conn)) {}

  // Waits for datagrams without the lock, so Receive can empty the queue meanwhile. The first
  // error is kept for Receive and ends the thread.
  void ReadAll() {
    for (;;) {
      auto datagram = conn_->ReceiveFrom();
      std::lock_guard lock(mutex_);
      if (!datagram) {
        // After a cancel the connection's error merely reflects that it was closed, so the
        // context's own error is recorded in its place.
        error_ = ctx_->Err() ? ctx_->Err() : datagram.error();
        arrived_.notify_all();
        return;
      }
      // With 64 datagrams waiting, further ones are dropped until Receive makes room, which bounds
      // memory when a peer floods the channel.
      if (queue_.size() < 64) queue_.push_back(std::move(*datagram));
      arrived_.notify_all();
    }
  }

  // What a cancel closes until the channel goes. A cancel on another thread
  // may run the hook after RemoveOnDone returned, so the hook holds this
  // instead of the connection, and forgetting waits for a close in progress.
  class CancelTarget {
   public:
    explicit CancelTarget(engine::PacketConnection* conn) : conn_(conn) {}
    void Close() {
      std::lock_guard lock(mutex_);
      if (conn_) conn_->Close();
    }
    void Forget() {
      std::lock_guard lock(mutex_);
      conn_ = nullptr;
    }

   private:
    std::mutex mutex_;
    engine::PacketConnection* conn_;
  };

  base::Context::Ptr ctx_;
  std::unique_ptr<engine::PacketConnection> conn_;
  std::shared_ptr<CancelTarget> cancel_;
  std::uint64_t hook_ = 0;
  std::thread reader_;
  // Guards queue_ and error_, which the reader thread and Receive share.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Datagram> queue_;
  base::Error error_;
};

// --- tcp ----------------------------------------------------------------------

base::Error DiagnoseTCP(const base::Context::Ptr& parent, Runtime& runtime, DiagnosticResult& result,
                        const LogFunction& log, const DiagnosticOptions& options) {
  // The 20 seconds cover both requests together.
  auto ctx = base::Context::WithTimeout(parent, std::chrono::seconds(20));
  log("info", base::Sprintf("测试地址：%s", options.TCPURL));
  log("info", "先用 HEAD 请求预热，再测复用 HTTP 连接的请求往返；该值不是单纯的 TCP 握手时间");
  auto client = DiagnosticHTTPClient(runtime);
  // The callback runs once per successful attempt: the first includes dialling and handshakes, and
  // the second counts as proxy latency only if it reused the connection.
  auto measured = MeasureHTTPLatency(ctx, *client, options.TCPURL, [&](int attempt, std::int64_t ms, bool reused) {
    if (attempt == 1) {
      log("info", base::Sprintf("首次 HEAD 成功：%d ms（含代理拨号、握手和 HTTP 响应）", ms));
    } else if (reused) {
      log("info", base::Sprintf("第二次 HEAD 成功，HTTP 连接已复用；请求往返耗时：%d ms", ms));
    } else {
      log("warning", base::Sprintf("目标未复用 HTTP 连接，第二次请求 %d ms 含建连开销，不计作代理延迟", ms));
    }
  });
  // Copied before the error is examined, so what was measured stays in the result when a later
  // request fails.
  result.LatencyMs = measured.warm_ms;
  result.ColdLatencyMs = measured.cold_ms;
  result.ConnectionReused = measured.reused;
  client->CloseIdleConnections();
  ctx->Cancel();
  // An HTTP status from the test address becomes an endpoint error, whose text says that the test
  // server refused and not that the node failed.
  if (const auto* status = measured.error.As<LatencyHTTPError>()) {
    return NewDiagnosticEndpointError("tcp", status->StatusCode);
  }
  return measured.error;
}

// --- udp ----------------------------------------------------------------------

bool IsDnsResponse(std::string_view message) {
  // A DNS header is 12 bytes, and the top bit of its third byte marks a response: 0x81 passes,
  // while a query's 0x01 does not, so an echoed query is ignored.
  return message.size() >= 12 && (static_cast<unsigned char>(message[2]) & 0x80) != 0;
}

// Length of the name as DNS encodes it: a length byte before each label and a zero byte at the
// end. "example.com", 11 characters, takes 1+7+1+3+1 = 13, hence size plus 2. A trailing dot
// changes nothing, and the root name is the zero byte alone.
std::size_t WireNameLength(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name.empty() ? 1 : name.size() + 2;
}

// Sends one query to one server and waits for the answer that belongs to it. Unrelated or
// unreadable datagrams are skipped and do not end the attempt.
base::Error DiagnoseUDPServer(const base::Context::Ptr& ctx, Runtime& runtime, DiagnosticResult& result,
                              const LogFunction& log, const DiagnosticOptions& options, const std::string& server) {
  WRENMOOR_ASSIGN_OR_RETURN(auto channel, DatagramChannel::Open(ctx, runtime, server));
  WRENMOOR_ASSIGN_OR_RETURN(auto address, ResolveUDP(server, false));
  // DNS allows 255 bytes for an encoded name, so a longer one is refused before a query is built.
  if (WireNameLength(options.DNSName) > 255) return base::Errorf("dns name %q too long", options.DNSName);
  std::uint16_t id = 0;
  base::RandomBytes(&id, sizeof id);
  std::string query = engine::dns::BuildQuery(id, options.DNSName, engine::dns::kTypeA);
  log("info", base::Sprintf("通过节点发送 UDP DNS 查询：%s @ %s", options.DNSName, server));
  auto start = Clock::now();
  // Fixed once, before the loop, so skipped datagrams do not extend the wait. The context's own
  // end applies if it comes sooner.
  auto deadline = ctx->Earlier(start + options.UDPTimeout);
  WRENMOOR_RETURN_IF_ERROR(channel->SendTo(query, address, deadline));
  for (;;) {
    WRENMOOR_ASSIGN_OR_RETURN(auto datagram, channel->Receive(deadline));
    const std::string& message = datagram.first;
    if (!IsDnsResponse(message) || engine::dns::MessageId(message) != id) continue;
    auto answer = engine::dns::ParseAnswer(message);
    if (!answer) continue;
    // The datagrams did pass, yet a reply such as NXDOMAIN (rcode 3) does not count as success
    // here; DiagnoseUDP then goes on to the next address.
    if (answer->rcode != 0) return base::Error::New("UDP 已收到响应，但 DNS 查询未成功");
    result.LatencyMs = Millis(Clock::now() - start);
    log("info", base::Sprintf("UDP 转发成功，RTT：%d ms，收到 %d 字节", result.LatencyMs, message.size()));
    return base::kOk;
  }
}

// Tries the main DNS address and then the fallbacks in order, all within the same 12 seconds.
base::Error DiagnoseUDP(const base::Context::Ptr& parent, Runtime& runtime, DiagnosticResult& result,
                        const LogFunction& log, const DiagnosticOptions& options) {
  auto ctx = base::Context::WithTimeout(parent, std::chrono::seconds(12));
  std::vector<std::string> servers = {options.DNSAddress};
  servers.insert(servers.end(), options.DNSFallbackAddresses.begin(), options.DNSFallbackAddresses.end());
  for (const auto& server : servers) {
    auto err = DiagnoseUDPServer(ctx, runtime, result, log, options, server);
    // Another server could not help once the context has ended or the runtime lacks UDP, so these
    // stop the loop just as success does.
    if (!err || ctx->Done() || err.Is(ErrDiagnosticUnsupported)) return err;
    log("warning", "此 DNS 测试地址未能返回有效响应，尝试备用地址");
  }
  return NewDiagnosticFailure("UDP DNS 查询未得到有效响应；这不代表所有 UDP 都不可用，可结合 NAT 测试判断");
}

// --- nat ----------------------------------------------------------------------

struct Observation {
  // The client's address as the server saw it, that is, the outer side of the NAT.
  Destination mapped;
  // The server's second address, if it announced one; the behaviour tests cannot run without it.
  std::optional<Destination> other;
  // Where the answer was sent from: the server's own statement if present, else the source of the
  // datagram.
  Destination origin;
};

// Sends one binding request and returns the answer with the same transaction id. change_flags asks
// the server to reply from another IP, another port or both; 0 asks for an ordinary reply. A
// timeout is returned as an error, which the filtering test treats as evidence.
base::Result<Observation> STUNRoundTrip(const base::Context::Ptr& ctx, DatagramChannel& conn,
                                        const Destination& destination, std::uint8_t change_flags,
                                        std::chrono::nanoseconds timeout) {
  stun::TransactionID id;
  base::RandomBytes(id.data(), id.size());
  auto deadline = ctx->Earlier(Clock::now() + timeout);
  WRENMOOR_RETURN_IF_ERROR(conn.SendTo(stun::BindingRequest(id, change_flags), destination.ToString(), deadline));
  for (;;) {
    WRENMOOR_ASSIGN_OR_RETURN(auto datagram, conn.Receive(deadline));
    auto message = stun::Parse(datagram.first);
    // The id is random for each request, so a late answer to an earlier probe on the same channel
    // is skipped and not taken for this one.
    if (!message || message->id != id) continue;
    // An error response means the server will not do this kind of probe. That says nothing about
    // the node, so it counts as unsupported.
    if (message->type != stun::kBindingSuccess) {
      return base::Fail(base::Errorf("%w：STUN 服务器拒绝行为探测", ErrDiagnosticUnsupported));
    }
    if (!message->xor_mapped) return base::Fail(base::Error::New("stun: answer without XOR-MAPPED-ADDRESS"));
    Observation observation{*message->xor_mapped, message->other, {}};
    if (message->response_origin) {
      observation.origin = *message->response_origin;
    } else {
      WRENMOOR_ASSIGN_OR_RETURN(observation.origin, engine::net::ParseDestination(datagram.second));
    }
    return observation;
  }
}

// Sends all probes over one channel, because they compare how the same local port is mapped.
// Filtering is tested first: sending to the alternate address, as the mapping tests do, would open
// a filter for that address and spoil the result.
base::Error DiagnoseNATConnection(const base::Context::Ptr& ctx, DatagramChannel& conn, const Destination& server,
                                  std::chrono::nanoseconds timeout, DiagnosticResult& result, bool& exit_recorded,
                                  const LogFunction& log) {
  WRENMOOR_ASSIGN_OR_RETURN(auto first, STUNRoundTrip(ctx, conn, server, 0, timeout));
  result.ExitIP = first.mapped.host;
  // Tells DiagnoseNAT that an exit address is known even if a later step fails.
  exit_recorded = true;
  log("info", base::Sprintf("UDP 出口：%s", first.mapped.ToString()));
  // Without a second address on a different host, neither the filtering nor the mapping tests can
  // tell the cases apart.
  if (!first.other || first.other->host == server.host) return ErrDiagnosticUnsupported;
  const Destination other = *first.other;

  std::string filtering;
  // Asks for a reply from an IP and port this channel has not contacted. It gets through only if
  // the NAT does not filter by sender.
  auto changed = STUNRoundTrip(ctx, conn, server, stun::kChangeIP | stun::kChangePort, timeout);
  if (changed) {
    // A server that ignored the flags would reply from its usual address and make the filter look
    // open, so the origin must be the announced second address.
    if (changed->origin != other) return ErrDiagnosticUnsupported;
    filtering = "endpoint-independent";
  } else if (IsNetworkTimeout(changed.error()) && !ctx->Done()) {
    // Silence means the unknown sender was blocked. Now just the port changes: a reply shows
    // filtering by address alone, a further timeout filtering by port too. The ctx->Done() checks
    // keep the end of the whole test from being read as a filtered reply.
    auto port_changed = STUNRoundTrip(ctx, conn, server, stun::kChangePort, timeout);
    if (port_changed) {
      if (port_changed->origin.host != server.host || port_changed->origin.port != other.port) {
        return ErrDiagnosticUnsupported;
      }
      filtering = "address-dependent";
    } else if (IsNetworkTimeout(port_changed.error()) && !ctx->Done()) {
      filtering = "address-and-port-dependent";
    } else {
      return port_changed.error();
    }
  } else {
    return changed.error();
  }
  result.FilteringBehavior = filtering;
  log("info", base::Sprintf("NAT 过滤行为：%s", filtering));

  std::string mapping;
  // Contacts the second host on the first port. If the outer address is the same as before, the
  // mapping does not depend on the destination.
  WRENMOOR_ASSIGN_OR_RETURN(auto alternate, STUNRoundTrip(ctx, conn, Destination{other.host, server.port}, 0, timeout));
  if (alternate.mapped == first.mapped) {
    mapping = "endpoint-independent";
  } else {
    // Now only the port differs from the previous probe. Outer ports of 40000, 40001 and 40001
    // mean address-dependent mapping; 40000, 40001 and 40002 mean that the port matters as well.
    WRENMOOR_ASSIGN_OR_RETURN(auto both, STUNRoundTrip(ctx, conn, other, 0, timeout));
    mapping = both.mapped == alternate.mapped ? "address-dependent" : "address-and-port-dependent";
  }
  result.MappingBehavior = mapping;
  // Mapping is judged first: if it varies with the destination the NAT is called symmetric
  // whatever its filtering. With a stable mapping the filtering picks the kind of cone.
  if (mapping != "endpoint-independent") {
    result.NATType = "Symmetric NAT";
  } else if (filtering == "endpoint-independent") {
    result.NATType = "Full Cone NAT";
  } else if (filtering == "address-dependent") {
    result.NATType = "Address Restricted Cone NAT";
  } else {
    result.NATType = "Port Restricted Cone NAT";
  }
  log("info", base::Sprintf("NAT 映射行为：%s", mapping));
  log("summary", base::Sprintf("UDP NAT 类型：%s", result.NATType));
  return base::kOk;
}

base::Error DiagnoseNAT(const base::Context::Ptr& parent, Runtime& runtime, DiagnosticResult& result,
                        const LogFunction& log, const DiagnosticOptions& options) {
  auto ctx = base::Context::WithTimeout(parent, std::chrono::seconds(35));
  // Checked before the loop, so a runtime without UDP costs no lookups.
  if (!runtime.SupportsUDP()) return base::Errorf("%w：当前协议未启用 UDP", ErrDiagnosticUnsupported);
  bool exit_recorded = false;
  base::Error last;
  for (const auto& server : options.STUNServers) {
    if (auto err = ctx->Err()) return err;
    log("info", base::Sprintf("STUN 服务器：%s", server));
    // The lambda lets the early-return macros leave this server's attempt and not the whole
    // function. The channel ends with it, so the next server starts on a fresh association.
    base::Error err = [&]() -> base::Error {
      WRENMOOR_ASSIGN_OR_RETURN(auto address, ResolveUDP(server, true));
      WRENMOOR_ASSIGN_OR_RETURN(auto destination, engine::net::ParseDestination(address));
      WRENMOOR_ASSIGN_OR_RETURN(auto channel, DatagramChannel::Open(ctx, runtime, address));
      return DiagnoseNATConnection(ctx, *channel, destination, options.UDPTimeout, result, exit_recorded, log);
    }();
    if (!err) return base::kOk;
    log("info", "该服务器无法完成全部 NAT 探测，尝试备用服务器");
    last = err;
  }
  // Some server revealed the exit address but none completed the tests. The run counts as
  // unsupported, and ExitIP stays in the result.
  if (exit_recorded) {
    return base::Errorf("%w：已测得 UDP 出口，但缺少完整的 RFC 5780 行为信息", ErrDiagnosticUnsupported);
  }
  if (options.STUNServers.empty()) return base::Error::New("未配置 STUN 服务器");
  return last;
}

// --- speed --------------------------------------------------------------------

// Takes up to `want` bytes from the budget; 0 when it is used up.
std::int64_t Reserve(std::atomic<std::int64_t>& budget, std::int64_t want) {
  // A failed exchange reloads `left`, so the next round uses the current value and the budget does
  // not drop below zero here. With 100 left, three requests for 64 get 64, 36 and 0.
  std::int64_t left = budget.load();
  for (;;) {
    if (left <= 0) return 0;
    std::int64_t take = std::min(want, left);
    if (budget.compare_exchange_weak(left, left - take)) return take;
  }
}

// Reads through a byte budget: every read reserves its size first and
// gives back what it did not use.
base::Result<std::size_t> CountedRead(const base::Context::Ptr& ctx, std::atomic<std::int64_t>& remaining,
                                      std::atomic<std::int64_t>* transferred, std::span<char> buffer,
                                      const std::function<base::Result<std::size_t>(std::span<char>)>& source) {
  if (auto err = ctx->Err()) return base::Fail(err);
  // Reserving before reading keeps several workers together within the budget: with 10 bytes left,
  // a 64 KB buffer is cut to 10.
  std::int64_t reserved = Reserve(remaining, static_cast<std::int64_t>(buffer.size()));
  // A used-up budget looks like the end of the stream to the caller.
  if (reserved == 0) return std::size_t{0};
  auto got = source(buffer.subspan(0, static_cast<std::size_t>(reserved)));
  // A failed read counts as zero bytes, so its whole reservation goes back to the budget.
  std::int64_t read = got ? static_cast<std::int64_t>(*got) : 0;
  remaining.fetch_add(reserved - read);
  if (transferred) transferred->fetch_add(read);
  return got;
}

std::string SpeedHost() {
  auto url = ParseURL(GetProbeEndpoints().speed_url);
  return url ? url->Hostname() : std::string();
}

base::Error DownloadOnce(const base::Context::Ptr& ctx, HttpClient& client, std::atomic<std::int64_t>& remaining,
                         std::atomic<std::int64_t>& transferred, const DiagnosticOptions& options) {
  WRENMOOR_ASSIGN_OR_RETURN(auto url, ParseURL(options.DownloadURL));
  // The "bytes" parameter is set for the configured speed service's own path; any other download
  // address is requested unchanged. It asks for the full MaxBytes, and the shared budget ends the
  // read sooner if needed.
  if (url.Hostname() == SpeedHost() && url.path == "/__down") {
    auto query = url.Query();
    query["bytes"] = {std::to_string(options.MaxBytes)};
    url.raw_query = EncodeQuery(query);
  }
  HttpRequest request;
  request.url = url.String();
  // Asks the server not to compress, so that the bytes counted are the bytes carried.
  request.headers = {{"Cache-Control", "no-cache"}, {"Accept-Encoding", "identity"}};
  WRENMOOR_ASSIGN_OR_RETURN(auto response, client.Do(ctx, std::move(request)));
  if (response->status() != 200) return NewDiagnosticEndpointError("download", response->status());
  std::vector<char> buffer(64 * 1024);
  auto source = [&response](std::span<char> out) { return response->Read(out); };
  for (;;) {
    WRENMOOR_ASSIGN_OR_RETURN(auto got, CountedRead(ctx, remaining, &transferred, buffer, source));
    // Either the body ended or the budget is used up. SpeedRequests looks at the budget to decide
    // whether to ask again.
    if (got == 0) return base::kOk;
  }
}

// The one-slot queue of a request's write result. A cancel that has
// already taken the wake-up hook off the context may still run it after
// Wait returned, so the hook holds the queue alive instead of `this`.
class WriteResult : public std::enable_shared_from_this<WriteResult> {
 public:
  // The first result stands; later ones are ignored.
  void Offer(const base::Error& err) {
    {
      std::lock_guard lock(mutex_);
      if (result_) return;
      result_ = err;
    }
    changed_.notify_all();
  }
  // None when the context ends first.
  std::optional<base::Error> Wait(const base::Context::Ptr& ctx) {
    auto hook = ctx->OnDone([self = shared_from_this()] { self->changed_.notify_all(); });
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, ctx->Deadline(), [&] { return result_.has_value() || ctx->Done(); });
    auto result = result_;
    lock.unlock();
    ctx->RemoveOnDone(hook);
    // The wait can run out by the clock a moment before the context counts as done. Waiting again
    // keeps the promise that None means the context has ended.
    if (!result && !ctx->Done()) return Wait(ctx);
    return result;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<base::Error> result_;
};

// Posts the first n bytes of buffer, where n must not exceed its size. The counters are shared
// with the request's callbacks and live as long as they do; buffer and transferred are held by
// reference and must outlive the request.
base::Error UploadOnce(const base::Context::Ptr& ctx, HttpClient& client, const std::string& buffer, std::int64_t n,
                       std::atomic<std::int64_t>& transferred, const DiagnosticOptions& options) {
  auto pending = std::make_shared<std::atomic<std::int64_t>>(n);
  auto counted = std::make_shared<std::atomic<bool>>(false);
  auto written = std::make_shared<WriteResult>();
  auto offset = std::make_shared<std::size_t>(0);
  HttpRequest request;
  request.method = "POST";
  request.url = options.UploadURL;
  request.headers = {{"Content-Type", "application/octet-stream"}};
  request.content_length = n;
  request.body = [ctx, pending, offset, &buffer](std::span<char> out) -> base::Result<std::size_t> {
    auto source = [&](std::span<char> chunk) -> base::Result<std::size_t> {
      // Stays inside the buffer because `pending` starts at n and CountedRead passes on no more
      // than that in total.
      std::memcpy(chunk.data(), buffer.data() + *offset, chunk.size());
      *offset += chunk.size();
      return chunk.size();
    };
    return CountedRead(ctx, *pending, nullptr, out, source);
  };
  request.wrote_request = [pending, counted, written, n, &transferred](const base::Error& err) {
    // The body counts as transferred only when it was written completely and without an error, and
    // the flag stops a repeated callback from counting it twice.
    if (!err && pending->load() == 0 && !counted->exchange(true)) transferred.fetch_add(n);
    written->Offer(err);
  };
  WRENMOOR_ASSIGN_OR_RETURN(auto response, client.Do(ctx, std::move(request)));
  if (response->status() < 200 || response->status() > 299) {
    return NewDiagnosticEndpointError("upload", response->status());
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto discarded, response->Discard(4096));
  (void)discarded;
  response->Close();
  // A server may respond before the body has gone out, so the outcome of the write is awaited
  // before the request is judged.
  auto result = written->Wait(ctx);
  if (!result) return ctx->Err();
  // Tested ahead of the plain write error so that an early response gets its own explanation.
  if (result->Is(ErrRequestBodyNotSent) || pending->load() > 0) {
    return NewDiagnosticFailure("上传服务提前返回响应，请求体尚未发送完整");
  }
  if (*result) return *result;
  return base::kOk;
}

// One worker's loop, repeating requests until the shared budget or the context runs out. For
// uploads it fills one buffer with random bytes, which compression along the way cannot shrink,
// and sends it again and again.
base::Error SpeedRequests(const base::Context::Ptr& ctx, HttpClient& client, std::string_view mode,
                          std::atomic<std::int64_t>& remaining, std::atomic<std::int64_t>& transferred,
                          const DiagnosticOptions& options) {
  std::string buffer;
  if (mode == "upload") {
    buffer.resize(static_cast<std::size_t>(std::min(options.MaxBytes, kUploadBufferLimit)));
    base::RandomBytes(buffer.data(), buffer.size());
  }
  while (remaining.load() > 0 && !ctx->Done()) {
    if (mode == "upload") {
      // An upload reserves its whole body in advance, so the last one may be shorter: for a single
      // worker a budget of 2.5 MiB goes as 1, 1 and 0.5 MiB.
      std::int64_t n = Reserve(remaining, static_cast<std::int64_t>(buffer.size()));
      if (n == 0) return base::kOk;
      WRENMOOR_RETURN_IF_ERROR(UploadOnce(ctx, client, buffer, n, transferred, options));
    } else {
      WRENMOOR_RETURN_IF_ERROR(DownloadOnce(ctx, client, remaining, transferred, options));
    }
  }
  // Empty when the budget ended the loop. When time ran out it is the context's error, which
  // DiagnoseSpeed leaves out of its verdict.
  return ctx->Err();
}

base::Error DiagnoseSpeed(const base::Context::Ptr& parent, Runtime& runtime, std::string_view mode,
                          DiagnosticResult& result, const LogFunction& log, const DiagnosticCallback& callback,
                          const DiagnosticOptions& options) {
  if (options.Duration.count() <= 0 || options.MaxBytes <= 0 || options.Concurrency < 1 || options.Concurrency > 8) {
    return base::Error::New("speed diagnostic: invalid options");
  }
  // Reaching this timeout is a normal way for the test to end, not a failure.
  auto ctx = base::Context::WithTimeout(parent, options.Duration);
  std::atomic<std::int64_t> remaining{options.MaxBytes};
  std::atomic<std::int64_t> transferred{0};
  const std::string& url = mode == "download" ? options.DownloadURL : options.UploadURL;
  log("info",
      base::Sprintf("测试地址：%s；并发：%d；最长 %.0f 秒；总流量上限：%d 字节（%.3f GB）", url, options.Concurrency,
                    Seconds(options.Duration), options.MaxBytes, static_cast<double>(options.MaxBytes) / 1e9));

  auto start = Clock::now();
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t done = 0;
  std::vector<base::Error> errors;
  std::vector<std::thread> workers;
  for (std::int64_t i = 0; i < options.Concurrency; ++i) {
    // The workers use this function's locals by reference, so they must all be joined before it
    // returns.
    workers.emplace_back([&] {
      auto client =
          detail::speed_client_for_testing ? detail::speed_client_for_testing(runtime) : DiagnosticHTTPClient(runtime);
      auto err = SpeedRequests(ctx, *client, mode, remaining, transferred, options);
      client->CloseIdleConnections();
      // A worker that fails ends the test for the others too, since they share the context.
      if (err) ctx->Cancel();
      {
        // The error is stored before `done` goes up, under the same lock, so when all are done all
        // errors are in place.
        std::lock_guard lock(mutex);
        if (err) errors.push_back(err);
        ++done;
      }
      changed.notify_all();
    });
  }

  SpeedSampler sampler(start, transferred);
  // Samples skip the log function because they carry figures that it does not fill in. Take
  // returns nothing for an interval not worth reporting.
  auto append = [&](std::optional<DiagnosticEntry> entry) {
    if (!entry) return;
    result.Logs.push_back(*entry);
    if (callback) callback(*entry);
  };
  auto next = start + std::chrono::seconds(1);
  for (;;) {
    bool all_done = false;
    {
      std::unique_lock lock(mutex);
      // Returns true as soon as all workers are done and false when the second is over. `next`
      // moves in steps counted from the start, so delays in sampling do not add up.
      all_done = changed.wait_until(lock, next, [&] { return done == options.Concurrency; });
    }
    if (all_done) {
      append(sampler.Take(Clock::now(), true));
      break;
    }
    append(sampler.Take(Clock::now(), false));
    next += std::chrono::seconds(1);
  }
  for (auto& worker : workers) worker.join();

  result.TotalBytes = transferred.load();
  // The floor of one millisecond keeps the division sound for a test that ends at once. As an
  // example, 12,500,000 bytes in 10 seconds give 10 Mbps.
  double elapsed = std::max(Seconds(Clock::now() - start), 0.001);
  result.AverageMbps = static_cast<double>(result.TotalBytes) * 8 / elapsed / 1e6;
  result.MedianMbps = MedianMbps(sampler.samples());
  log("summary", base::Sprintf("总流量：%.2f MB（%d 字节）；平均：%.2f Mbps；中位数：%.2f Mbps",
                               static_cast<double>(result.TotalBytes) / 1e6, result.TotalBytes, result.AverageMbps,
                               result.MedianMbps));
  ctx->Cancel();

  // Cancels and timeouts are how workers are stopped, so they are passed over. An endpoint error
  // wins over other kinds because it names the test server; otherwise the first remaining error is
  // returned, even if some bytes were moved.
  base::Error remembered;
  for (const auto& err : errors) {
    if (err.Is(base::ErrCanceled) || err.Is(base::ErrDeadlineExceeded)) continue;
    if (err.As<DiagnosticEndpointError>()) return err;
    if (!remembered) remembered = err;
  }
  // With bytes moved and nothing remembered this returns an empty error, meaning success. No bytes
  // and no error leaves no throughput to report, so it is a failure.
  if (result.TotalBytes > 0 || remembered) return remembered;
  return NewDiagnosticFailure("测速未获得有效数据，本次吞吐结果无效");
}

}  // namespace

// Takes a copy because it sorts. An even count averages the middle two: 30, 10, 20 and 40 give 25.
// No samples give 0.
double MedianMbps(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  std::size_t middle = samples.size() / 2;
  if (samples.size() % 2 == 1) return samples[middle];
  return (samples[middle - 1] + samples[middle]) / 2;
}

// Measures what was transferred since the previous sample and moves the mark forward, so the
// intervals follow each other without gaps.
std::optional<DiagnosticEntry> SpeedSampler::Take(Clock::time_point now, bool final) {
  std::int64_t total = transferred_.load();
  double interval = Seconds(now - last_time_);
  std::int64_t bytes = total - last_total_;
  // An interval of zero cannot be divided by, and a last stretch under 50 ms without data would
  // add a zero that pulls the median down. The marks stay put in both cases.
  if (interval <= 0 || (final && interval < 0.05 && bytes == 0)) return std::nullopt;
  // Bytes per second in millions, then the same in bits: 1,500,000 bytes in one second are 1.5
  // MB/s and 12 Mbps.
  double megabytes = static_cast<double>(bytes) / interval / 1e6;
  double mbps = static_cast<double>(bytes) * 8 / interval / 1e6;
  DiagnosticEntry entry;
  entry.Time = base::Time::Now();
  entry.Level = "sample";
  entry.Message = base::Sprintf("%.2f–%.2f 秒：%.2f MB/s（%.2f Mbps）", Seconds(last_time_ - start_),
                                Seconds(now - start_), megabytes, mbps);
  entry.MessageI18n = i18n::Describe(entry.Message);
  entry.Second = Seconds(now - start_);
  entry.Bytes = bytes;
  entry.Mbps = mbps;
  samples_.push_back(mbps);
  last_total_ = total;
  last_time_ = now;
  return entry;
}

// Does not return errors: whatever goes wrong ends up in Status and Error. Log entries are stored
// in the result and then passed to the callback, if there is one.
DiagnosticResult RunDiagnostics(const base::Context::Ptr& ctx, Runtime& runtime, std::string_view mode,
                                const DiagnosticCallback& callback, const DiagnosticOptions& options) {
  auto start = Clock::now();
  DiagnosticResult result;
  result.Mode = std::string(mode);
  result.Status = "running";
  LogFunction log = [&](std::string_view level, std::string message) {
    DiagnosticEntry entry;
    entry.Time = base::Time::Now();
    entry.Level = std::string(level);
    // Must come before the next line, which moves the message away.
    entry.MessageI18n = i18n::Describe(message);
    entry.Message = std::move(message);
    result.Logs.push_back(entry);
    if (callback) callback(entry);
  };
  log("start", base::Sprintf("开始 %s 诊断", mode));

  base::Error err;
  if (mode == "nat") {
    err = DiagnoseNAT(ctx, runtime, result, log, options);
  } else if (mode == "tcp") {
    err = DiagnoseTCP(ctx, runtime, result, log, options);
  } else if (mode == "udp") {
    err = DiagnoseUDP(ctx, runtime, result, log, options);
  } else if (mode == "download" || mode == "upload") {
    err = DiagnoseSpeed(ctx, runtime, mode, result, log, callback, options);
  } else {
    err = base::Errorf("unknown diagnostic mode %q", mode);
  }
  auto elapsed = Clock::now() - start;
  result.DurationMs = Millis(elapsed);

  // The caller's context is looked at first, because a cancel can surface as almost any error from
  // the test. It therefore outranks even a test that finished.
  if (ctx->Done()) {
    result.Status = "cancelled";
    result.Error = "诊断已停止";
  } else if (err.Is(ErrDiagnosticUnsupported)) {
    result.Status = "unsupported";
    result.Error = err.message();
  } else if (err.As<DiagnosticEndpointError>() || err.As<DiagnosticFailure>()) {
    result.Status = "fail";
    result.Error = err.message();
  } else if (err) {
    result.Status = "fail";
    // Errors that are not of the diagnostic's own kinds are shown as SafeProbeError renders them,
    // not with their raw text.
    result.Error = SafeProbeError(err).message();
  } else {
    result.Status = "ok";
  }
  // The error entry goes before "complete", which is the last entry of the log whatever the
  // outcome.
  if (!result.Error.empty()) log("error", result.Error);
  log("complete", base::Sprintf("诊断结束：%s，耗时 %.2f 秒", result.Status, Seconds(elapsed)));
  result.ErrorI18n = i18n::Describe(result.Error);
  return result;
}

}  // namespace wrenmoor::proxy
