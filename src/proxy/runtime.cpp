#include "proxy/runtime.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/log.h"
#include "base/module.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "jsonutil/json.h"
#include "proxy/engine/engine.h"
#include "proxy/engine/net/stream.h"
#include "proxy/engine/route/rule_set_file.h"
#include "proxy/kernel_log.h"
#include "proxy/links.h"
#include "proxy/options.h"
#include "proxy/outbound.h"
#include "proxy/udp_fallback.h"

namespace wrenmoor::proxy {

namespace net = engine::net;

namespace {

// Bytes read from a local client are uploaded (tx), bytes written to it
// downloaded (rx).
class CountingStream final : public net::Stream {
 public:
  CountingStream(std::shared_ptr<net::Stream> inner, std::atomic<std::int64_t>& rx, std::atomic<std::int64_t>& tx)
      : inner_(std::move(inner)), rx_(rx), tx_(tx) {}
  net::Executor GetExecutor() override { return inner_->GetExecutor(); }
  net::Task<net::IoResult> ReadSome(boost::asio::mutable_buffer buffer) override {
    auto read = co_await inner_->ReadSome(buffer);
    tx_.fetch_add(static_cast<std::int64_t>(read.bytes), std::memory_order_relaxed);
    co_return read;
  }
  net::Task<net::IoResult> Write(boost::asio::const_buffer buffer) override {
    auto written = co_await inner_->Write(buffer);
    rx_.fetch_add(static_cast<std::int64_t>(written.bytes), std::memory_order_relaxed);
    co_return written;
  }
  std::size_t ReadHeld(boost::asio::mutable_buffer buffer) override {
    std::size_t n = inner_->ReadHeld(buffer);
    tx_.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
    return n;
  }
  net::Task<bool> ShutdownWrite() override { co_return co_await inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  bool Movable() override { return inner_->Movable(); }
  void MoveTo(const net::Executor& executor) override { inner_->MoveTo(executor); }
  boost::asio::ip::tcp::socket* PlainSocket() override { return inner_->PlainSocket(); }
  bool Moved(std::size_t read, std::size_t written) override {
    tx_.fetch_add(static_cast<std::int64_t>(read), std::memory_order_relaxed);
    rx_.fetch_add(static_cast<std::int64_t>(written), std::memory_order_relaxed);
    return inner_->Moved(read, written);
  }

 private:
  std::shared_ptr<net::Stream> inner_;
  std::atomic<std::int64_t>& rx_;
  std::atomic<std::int64_t>& tx_;
};

class CountingPacketConn final : public net::PacketConn {
 public:
  CountingPacketConn(std::shared_ptr<net::PacketConn> inner, std::atomic<std::int64_t>& rx,
                     std::atomic<std::int64_t>& tx)
      : inner_(std::move(inner)), rx_(rx), tx_(tx) {}
  net::Executor GetExecutor() override { return inner_->GetExecutor(); }
  net::Task<net::IoResult> SendTo(boost::asio::const_buffer payload, const net::Destination& to) override {
    auto sent = co_await inner_->SendTo(payload, to);
    rx_.fetch_add(static_cast<std::int64_t>(sent.bytes), std::memory_order_relaxed);
    co_return sent;
  }
  net::Task<net::IoResult> ReceiveFrom(boost::asio::mutable_buffer payload, net::Destination& from) override {
    auto got = co_await inner_->ReceiveFrom(payload, from);
    tx_.fetch_add(static_cast<std::int64_t>(got.bytes), std::memory_order_relaxed);
    co_return got;
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<net::PacketConn> inner_;
  std::atomic<std::int64_t>& rx_;
  std::atomic<std::int64_t>& tx_;
};

constexpr std::string_view kUnbuiltOutbounds[] = {"shadowtls"};

// The registries the program allows.
const engine::Registry& RuntimeRegistry() {
  static const engine::Registry registry = [] {
    engine::Registry r;
    engine::RegisterBuiltins(r);
    RegisterUdpFallbackTransport(r);
    for (auto type : kUnbuiltOutbounds) {
      if (!r.FindOutbound(type)) engine::RegisterUnbuiltOutbound(r, std::string(type));
    }
    return r;
  }();
  return registry;
}

// Go's net.SplitHostPort.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return port.find_first_of("[]") == std::string::npos;
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  if (host.find_first_of(":[]") != std::string::npos) return false;
  port = std::string(address.substr(colon + 1));
  return true;
}

bool IsLoopbackIP(const std::string& host) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

std::mutex rule_set_loader_mutex;
engine::RuleSetLoader& RuleSetLoaderSlot() {
  static engine::RuleSetLoader loader = engine::route::LoadRuleSetFile;
  return loader;
}

base::Result<std::shared_ptr<const engine::RuleSetMatcher>> LoadRuleSet(const engine::RuleSetOptions& options) {
  engine::RuleSetLoader loader;
  {
    std::lock_guard lock(rule_set_loader_mutex);
    loader = RuleSetLoaderSlot();
  }
  if (!loader) return base::Fail(base::Errorf("rule set %q: no reader for binary rule sets", options.path));
  return loader(options);
}

}  // namespace

void SetRuleSetLoader(engine::RuleSetLoader loader) {
  std::lock_guard lock(rule_set_loader_mutex);
  RuleSetLoaderSlot() = std::move(loader);
}

struct Runtime::Impl final : engine::ConnectionTracker {
  std::shared_ptr<engine::Engine> engine;
  net::Outbound* dialer = nullptr;
  std::string address;
  std::string document;
  std::unique_ptr<KernelLogWriter> kernel_log;
  std::atomic<std::int64_t> rx{0}, tx{0}, rate_rx{0}, rate_tx{0};
  std::once_flag close_once;
  std::mutex sampler_mutex;
  std::condition_variable sampler_wake;
  bool sampler_stop = false;
  std::thread sampler;

  std::shared_ptr<net::Stream> RoutedConnection(std::shared_ptr<net::Stream> stream, const engine::InboundMetadata&,
                                                std::string_view, net::Outbound&) override {
    return std::make_shared<CountingStream>(std::move(stream), rx, tx);
  }
  std::shared_ptr<net::PacketConn> RoutedPacketConnection(std::shared_ptr<net::PacketConn> conn,
                                                          const engine::InboundMetadata&, std::string_view,
                                                          net::Outbound&) override {
    return std::make_shared<CountingPacketConn>(std::move(conn), rx, tx);
  }

  // Every second: the rates are the totals' growth since the last tick.
  void SampleRates() {
    std::int64_t last_rx = 0;
    std::int64_t last_tx = 0;
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::unique_lock lock(sampler_mutex);
    while (!sampler_wake.wait_until(lock, next, [this] { return sampler_stop; })) {
      next += std::chrono::seconds(1);
      std::int64_t now_rx = rx.load();
      std::int64_t now_tx = tx.load();
      rate_rx.store(now_rx - last_rx);
      rate_tx.store(now_tx - last_tx);
      last_rx = now_rx;
      last_tx = now_tx;
    }
  }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() { Close(); }

base::Result<std::unique_ptr<Runtime>> Runtime::New(std::span<const Node> nodes, std::string_view listen,
                                                    std::span<const NetworkPolicy* const> policies) {
  WRENMOOR_ASSIGN_OR_RETURN(auto hops, ExpandNodeChains(nodes));
  const NetworkPolicy* policy = policies.empty() ? nullptr : policies.front();

  jsonutil::Json document = jsonutil::Json::object();
  document["log"] = {{"disabled", true}};
  document["dns"] = {{"servers", jsonutil::Json::array({{{"type", "local"}, {"tag", std::string(kBootstrapDNSTag)}}})}};
  jsonutil::Json outbounds = jsonutil::Json::array();
  for (std::size_t i = 0; i < hops.size(); ++i) {
    std::string tag = base::Sprintf("upstream-%d", i);
    std::string detour = i == 0 ? "" : base::Sprintf("upstream-%d", i - 1);
    WRENMOOR_ASSIGN_OR_RETURN(auto objects, Outbounds(hops[i], tag, detour));
    for (auto& object : objects) outbounds.push_back(std::move(object));
  }
  std::string final_tag = hops.empty() ? "direct" : base::Sprintf("upstream-%d", hops.size() - 1);
  if (hops.empty()) outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  document["outbounds"] = std::move(outbounds);
  document["route"] = {
      {"final", final_tag},
      {"auto_detect_interface", !hops.empty() && hops.front().Protocol == "hysteria2"},
      {"default_domain_resolver", {{"server", std::string(kBootstrapDNSTag)}, {"strategy", "prefer_ipv4"}}}};
  WRENMOOR_RETURN_IF_ERROR(ApplyNetworkPolicy(document, policy, final_tag, !hops.empty()));

  if (!listen.empty()) {
    std::string host;
    std::string port_text;
    if (!SplitHostPort(listen, host, port_text) || !IsLoopbackIP(host)) {
      return base::Fail(base::Error::New("代理监听地址必须是本机回环地址"));
    }
    auto port = base::Atoi(port_text);
    if (!port || *port < 0 || *port > 65535) return base::Fail(base::Error::New("代理监听端口无效"));
    // Port 0 is bound by the inbound itself, which then reports the port.
    document["inbounds"] = jsonutil::Json::array({{{"type", "mixed"},
                                                   {"tag", std::string(kBrowserInboundTag)},
                                                   {"listen", host},
                                                   {"listen_port", *port},
                                                   {"same_user_only", true}}});
  }

  std::unique_ptr<KernelLogWriter> kernel_log;
  if (policy && !policy->KernelLogPath.empty()) {
    WRENMOOR_ASSIGN_OR_RETURN(kernel_log, KernelLogWriter::New(policy->KernelLogPath, "warn", hops));
    document["log"] = {{"disabled", false}, {"level", "warn"}, {"timestamp", true}, {"output", "/dev/null"}};
    auto cache = std::filesystem::path(policy->KernelLogPath).parent_path() / "kernel-cache.db";
    document["experimental"] = {{"cache_file", {{"enabled", true}, {"path", cache.string()}}}};
  }
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<Runtime>> {
    if (kernel_log) (void)kernel_log->Close();
    return base::Fail(std::move(err));
  };

  auto text = jsonutil::Marshal(document);
  if (!text) return fail(ErrInvalidNodeConfig);
  auto options = engine::ReadOptions(*text, RuntimeRegistry());
  if (!options) return fail(InvalidNode("内核无法解析协议参数"));
  auto created = engine::Engine::Create(*options, RuntimeRegistry(), kernel_log.get(), LoadRuleSet);
  if (!created) {
    // The engine's text is dropped; an outbound module that does not load
    // is a broken installation, which nothing in the node can mend, so the
    // loader's text goes to the log.
    if (created.error().Is(base::ErrModuleLoad)) {
      base::log::Error("proxy outbound module not loaded", {{"error", created.error().message()}});
    }
    if (created.error().Is(engine::ErrUnpublishedWireFormat)) {
      return fail(InvalidNode("节点协议没有公开的线路格式"));
    }
    return fail(InvalidNode("内核无法初始化节点，请检查协议、TLS 和传输参数"));
  }

  auto impl = std::make_unique<Impl>();
  impl->engine = std::move(*created);
  impl->document = std::move(*text);
  impl->engine->SetTracker(impl.get());
  if (auto err = impl->engine->Start()) {
    impl->engine->Close();
    return fail(base::Error::New("无法启动本地代理内核"));
  }
  if (!listen.empty()) {
    auto bound = impl->engine->InboundAddress(kBrowserInboundTag);
    impl->address = bound ? bound->ToString() : std::string();
  }
  impl->dialer = impl->engine->FindOutbound(final_tag);
  impl->kernel_log = std::move(kernel_log);
  Impl* raw = impl.get();
  impl->sampler = std::thread([raw] { raw->SampleRates(); });
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

void Runtime::Close() {
  std::call_once(impl_->close_once, [this] {
    {
      std::lock_guard lock(impl_->sampler_mutex);
      impl_->sampler_stop = true;
    }
    impl_->sampler_wake.notify_all();
    if (impl_->sampler.joinable()) impl_->sampler.join();
    impl_->engine->Close();
    if (impl_->kernel_log) (void)impl_->kernel_log->Close();
  });
}

namespace {

// A stop request that follows the context's cancellation while it lives.
class ContextStop {
 public:
  explicit ContextStop(base::Context::Ptr ctx)
      : ctx_(std::move(ctx)), hook_(ctx_->OnDone([source = source_]() mutable { source.request_stop(); })) {}
  ~ContextStop() { ctx_->RemoveOnDone(hook_); }
  ContextStop(const ContextStop&) = delete;
  ContextStop& operator=(const ContextStop&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  base::Context::Ptr ctx_;
  std::stop_source source_;
  std::uint64_t hook_;
};

}  // namespace

base::Result<std::unique_ptr<engine::Connection>> Runtime::DialContext(std::string_view network,
                                                                       std::string_view address,
                                                                       engine::Deadline deadline) {
  return DialContext(network, address, base::Context::WithDeadline(base::Context::Background(), deadline));
}

base::Result<std::unique_ptr<engine::Connection>> Runtime::DialContext(std::string_view network,
                                                                       std::string_view address,
                                                                       const base::Context::Ptr& ctx) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Fail(base::Errorf("dial %s: unsupported network", network));
  }
  if (!impl_->dialer) return base::Fail(base::Error::New("no outbound to dial through"));
  ContextStop stop(ctx);
  return engine::Dial(impl_->engine, *impl_->dialer, address, ctx->Deadline(), stop.token());
}

base::Result<std::unique_ptr<engine::PacketConnection>> Runtime::ListenPacket(std::string_view address,
                                                                              engine::Deadline deadline) {
  return ListenPacket(address, base::Context::WithDeadline(base::Context::Background(), deadline));
}

base::Result<std::unique_ptr<engine::PacketConnection>> Runtime::ListenPacket(std::string_view address,
                                                                              const base::Context::Ptr& ctx) {
  if (!impl_->dialer) return base::Fail(base::Error::New("no outbound to dial through"));
  ContextStop stop(ctx);
  return engine::ListenPacket(impl_->engine, *impl_->dialer, address, ctx->Deadline(), stop.token());
}

bool Runtime::SupportsUDP() const {
  if (!impl_->dialer) return false;
  for (const auto& network : impl_->dialer->Networks()) {
    if (network == "udp") return true;
  }
  return false;
}

TrafficStats Runtime::Stats() const {
  return {impl_->rx.load(), impl_->tx.load(), impl_->rate_rx.load(), impl_->rate_tx.load()};
}

const std::string& Runtime::Address() const { return impl_->address; }
const std::string& Runtime::DocumentJSON() const { return impl_->document; }

std::string Forwarder::LocalURL() const { return "socks5://" + runtime_->Address(); }

base::Result<std::unique_ptr<Forwarder>> NewForwarderChain(std::span<const std::string> urls, std::string_view listen,
                                                           std::span<const NetworkPolicy* const> policies) {
  std::string host;
  std::string port;
  if (!SplitHostPort(listen, host, port) || !IsLoopbackIP(host)) {
    return base::Fail(base::Error::New("proxy forwarder: listener must use an explicit loopback IP address"));
  }
  std::vector<Node> nodes;
  nodes.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto node = ParseNodeURL(urls[i]);
    if (!node) return base::Fail(base::Errorf("proxy forwarder: upstream hop %d: %w", i + 1, node.error()));
    nodes.push_back(std::move(*node));
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto runtime, Runtime::New(nodes, listen, policies));
  return std::make_unique<Forwarder>(std::move(runtime));
}

base::Error ValidateConfiguration(const Node& node) {
  auto runtime = Runtime::New(std::span(&node, 1), "", {});
  if (!runtime) return runtime.error();
  (*runtime)->Close();
  return base::kOk;
}

}  // namespace wrenmoor::proxy
