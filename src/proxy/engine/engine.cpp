#include "proxy/engine/engine.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/sprintf.h"
#include "base/strings.h"
#include "proxy/engine/cache_file.h"
#include "proxy/engine/dns/message.h"
#include "proxy/engine/dns/transport.h"
#include "proxy/engine/net/prefixed.h"
#include "proxy/engine/net/tcp.h"
#include "proxy/engine/route/sniff.h"

namespace wrenmoor::proxy::engine {

namespace asio = boost::asio;
using net::Task;

std::chrono::steady_clock::duration ConnectTimeout(const OutboundOptions& options) {
  if (options.connect_timeout > std::chrono::nanoseconds::zero()) return options.connect_timeout;
  return net::kDefaultConnectTimeout;
}

Task<base::Result<std::unique_ptr<net::Stream>>> DialThrough(Services& services, std::string detour,
                                                             DomainResolverOptions resolver,
                                                             std::chrono::steady_clock::duration timeout,
                                                             net::Destination destination, bool fast_open) {
  if (!detour.empty()) {
    net::Outbound* outbound = services.FindOutbound(detour);
    if (!outbound) co_return base::Fail(base::Errorf("detour %q not found", detour));
    co_return co_await outbound->Dial(std::move(destination));
  }
  auto addresses = co_await services.Lookup(destination.host, resolver);
  if (!addresses) co_return base::Fail(addresses.error());
  auto connected = co_await net::ConnectTCP(services.Executor(), *addresses, destination.port, timeout, fast_open);
  if (!connected) co_return base::Fail(connected.error());
  co_return std::unique_ptr<net::Stream>(std::move(*connected));
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const base::Error ErrRejected = base::Error::New("rejected by a route rule");

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& item : list) {
    if (item == value) return true;
  }
  return false;
}

// The engine's loop. Close shuts its services down, destroying the work
// that never finished; the loop itself lives as long as the engine, which
// the streams handed out to other threads keep: such a stream may be
// destroyed after Close and must still find its socket service.
class EngineLoop : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void Shutdown() { shutdown(); }
};

}  // namespace

struct Engine::Parts final : Services {
  Options options;
  LogSink* sink = nullptr;
  LogLevel level = LogLevel::kInfo;
  std::unique_ptr<EngineLoop> io = std::make_unique<EngineLoop>(1);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  // Threads of their own for relays (spliced ones, and copying ones whose
  // streams move onto the thread's loop), so that many busy connections use
  // more than one core; each started with the first relay it takes (engine
  // thread only, until the engine thread ends). Their loops, like the
  // engine's, live as long as the engine.
  struct RelayWorker {
    EngineLoop io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::size_t relays = 0;  // running on it now (engine thread only)
  };
  std::vector<std::unique_ptr<RelayWorker>> relay_workers;
  std::mutex mutex;
  std::condition_variable thread_done;
  bool thread_finished = false;
  bool started = false;
  bool closed = false;

  std::vector<std::shared_ptr<net::Outbound>> outbounds;
  std::vector<std::shared_ptr<Inbound>> inbounds;
  std::map<std::string, std::shared_ptr<dns::Transport>, std::less<>> transports;
  std::map<std::string, std::shared_ptr<const RuleSetMatcher>, std::less<>> rule_sets;
  std::vector<std::vector<std::unique_ptr<RE2>>> rule_regexes;  // per route rule
  ConnectionTracker* tracker = nullptr;
  std::list<std::weak_ptr<net::Stream>> live_streams;
  std::size_t prune_streams_at = 64;
  std::list<std::weak_ptr<net::PacketConn>> live_packets;

  struct CachedAnswer {
    dns::Clock::time_point expires;
    std::string message;
  };
  std::map<std::pair<std::string, std::uint16_t>, CachedAnswer> dns_cache;
  // With `experimental.cache_file`: the DNS cache is kept there, written a
  // moment after it changes (engine thread only).
  std::unique_ptr<CacheFileWriter> cache_file;
  std::optional<asio::steady_timer> cache_write_timer;

  void RestoreCache() {
    CacheContents contents = cache_file->Load();
    auto now = std::chrono::system_clock::now();
    auto steady_now = dns::Clock::now();
    for (auto& answer : contents.dns) {
      if (answer.expires <= now) continue;
      auto left = std::chrono::duration_cast<dns::Clock::duration>(answer.expires - now);
      dns_cache[{std::move(answer.key), answer.type}] = {steady_now + left, std::move(answer.message)};
    }
  }

  CacheContents CacheSnapshot() {
    CacheContents contents;
    auto now = std::chrono::system_clock::now();
    auto steady_now = dns::Clock::now();
    for (const auto& [key, answer] : dns_cache) {
      if (answer.expires <= steady_now) continue;
      auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(answer.expires - steady_now);
      contents.dns.push_back({key.first, key.second, now + left, answer.message});
    }
    return contents;
  }

  void CacheChanged() {
    if (!cache_file || cache_write_timer) return;
    cache_write_timer.emplace(*io, std::chrono::milliseconds(500));
    cache_write_timer->async_wait([this](const boost::system::error_code& ec) {
      cache_write_timer.reset();
      if (!ec && !closed_flag) cache_file->Store(EncodeCache(CacheSnapshot()));
    });
  }

  net::Executor Executor() override { return io->get_executor(); }

  net::Outbound* FindOutbound(std::string_view tag) override {
    for (const auto& outbound : outbounds) {
      if (outbound->Tag() == tag) return outbound.get();
    }
    return nullptr;
  }

  void Log(LogLevel message_level, std::string_view message) override {
    if (!sink || message_level > level) return;
    if (!options.log.timestamp) return sink->WriteMessage(message_level, message);
    sink->WriteMessage(message_level, TimestampedMessage(message_level, message, std::chrono::system_clock::now()));
  }

  net::Outbound* FinalOutbound() {
    if (!options.route.final.empty()) return FindOutbound(options.route.final);
    return outbounds.empty() ? nullptr : outbounds.front().get();
  }

  // --- names -------------------------------------------------------------

  bool DomainRejected(std::string_view domain) {
    for (const auto& rule : options.dns.rules) {
      for (const auto& tag : rule.rule_set) {
        auto it = rule_sets.find(tag);
        if (it != rule_sets.end() && it->second->MatchDomain(domain)) return true;
      }
    }
    return false;
  }

  dns::Transport* ServerFor(std::string_view tag) {
    if (tag.empty()) tag = options.route.default_domain_resolver.server;
    if (tag.empty()) tag = options.dns.final;
    if (tag.empty()) {
      if (options.dns.servers.empty()) return nullptr;
      tag = options.dns.servers.front().tag;
    }
    auto it = transports.find(tag);
    return it == transports.end() ? nullptr : it->second.get();
  }

  // Answers one DNS message with the given server (a tag; empty: dns.final).
  Task<base::Result<std::string>> ExchangeMessage(std::string query, std::string_view server_tag,
                                                  std::string strategy) {
    auto question = dns::ParseQuestion(query);
    if (!question) co_return base::Fail(question.error());
    if (DomainRejected(question->name)) co_return dns::BuildAnswer(query, dns::kRcodeRefused, {}, 0);
    if (strategy.empty()) strategy = options.dns.strategy;
    if ((strategy == "ipv4_only" && question->type == dns::kTypeAAAA) ||
        (strategy == "ipv6_only" && question->type == dns::kTypeA)) {
      co_return dns::BuildAnswer(query, dns::kRcodeNoError, {}, 0);
    }
    std::string tag(server_tag.empty() ? std::string_view(options.dns.final) : server_tag);
    dns::Transport* transport = ServerFor(tag);
    if (!transport) co_return base::Fail(base::Error::New("dns: no server"));
    auto key = std::make_pair(base::ToLower(question->name) + "@" + transport->Tag(), question->type);
    if (!options.dns.disable_cache) {
      auto it = dns_cache.find(key);
      if (it != dns_cache.end() && it->second.expires > dns::Clock::now()) {
        std::string cached = it->second.message;
        dns::SetMessageId(cached, question->id);
        co_return cached;
      }
    }
    auto answer = co_await transport->Exchange(query, dns::Clock::now() + dns::kExchangeTimeout);
    if (!answer) co_return base::Fail(answer.error());
    if (!options.dns.disable_cache) {
      auto parsed = dns::ParseAnswer(*answer);
      if (parsed && parsed->rcode == dns::kRcodeNoError && parsed->ttl > 0) {
        if (dns_cache.size() > 4096) dns_cache.clear();
        dns_cache[key] = {dns::Clock::now() + std::chrono::seconds(std::min<std::uint32_t>(parsed->ttl, 3600)),
                          *answer};
        CacheChanged();
      }
    }
    co_return answer;
  }

  Task<base::Result<dns::Addresses>> LookupType(const std::string& host, std::string_view server, std::uint16_t type,
                                                const std::string& strategy) {
    std::uint16_t id = 0;
    auto answer = co_await ExchangeMessage(dns::BuildQuery(id, host, type), server, strategy);
    if (!answer) co_return base::Fail(answer.error());
    auto parsed = dns::ParseAnswer(*answer);
    if (!parsed) co_return base::Fail(parsed.error());
    if (parsed->rcode != dns::kRcodeNoError) {
      co_return base::Fail(base::Errorf("lookup %s: %s", host,
                                        parsed->rcode == dns::kRcodeNameError ? "no such host"
                                        : parsed->rcode == dns::kRcodeRefused ? "refused"
                                                                              : "server failure"));
    }
    co_return parsed->addresses;
  }

  Task<base::Result<std::string>> ExchangeDns(std::string query, DomainResolverOptions resolver) override {
    std::string server = resolver.server.empty() ? options.route.default_domain_resolver.server : resolver.server;
    co_return co_await ExchangeMessage(std::move(query), server, resolver.strategy);
  }

  Task<base::Result<dns::Addresses>> Lookup(std::string host, DomainResolverOptions resolver) override {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) co_return dns::Addresses{ip};
    if (DomainRejected(host)) co_return base::Fail(ErrRejected);
    std::string server = resolver.server.empty() ? options.route.default_domain_resolver.server : resolver.server;
    std::string strategy = resolver.strategy;
    if (strategy.empty() && resolver.server.empty()) strategy = options.route.default_domain_resolver.strategy;
    if (strategy.empty()) strategy = options.dns.strategy;
    std::vector<std::uint16_t> types;
    if (strategy == "ipv4_only") {
      types = {dns::kTypeA};
    } else if (strategy == "ipv6_only") {
      types = {dns::kTypeAAAA};
    } else if (strategy == "prefer_ipv6") {
      types = {dns::kTypeAAAA, dns::kTypeA};
    } else {
      types = {dns::kTypeA, dns::kTypeAAAA};
    }
    dns::Addresses all;
    base::Error first_error;
    for (auto type : types) {
      auto found = co_await LookupType(host, server, type, strategy);
      if (!found) {
        if (!first_error) first_error = found.error();
        continue;
      }
      all.insert(all.end(), found->begin(), found->end());
    }
    if (all.empty()) {
      co_return base::Fail(first_error ? first_error : base::Errorf("lookup %s: no address", host));
    }
    co_return all;
  }

  // --- routing -----------------------------------------------------------

  bool DomainMatchesRuleSets(const std::vector<std::string>& tags, std::string_view domain) {
    for (const auto& tag : tags) {
      auto it = rule_sets.find(tag);
      if (it != rule_sets.end() && it->second->MatchDomain(domain)) return true;
    }
    return false;
  }

  bool Matches(std::size_t index, const InboundMetadata& metadata) {
    const auto& rule = options.route.rules[index];
    if (!rule.inbound.empty() && !Contains(rule.inbound, metadata.inbound)) return false;
    if (!rule.network.empty() && !Contains(rule.network, metadata.network)) return false;
    if (!rule.port.empty()) {
      bool found = false;
      for (auto port : rule.port) found = found || port == metadata.destination.port;
      if (!found) return false;
    }
    std::string domain = metadata.sniffed_domain;
    if (domain.empty() && !metadata.destination.IsIP()) domain = base::ToLower(metadata.destination.host);
    if (!rule.rule_set.empty() && (domain.empty() || !DomainMatchesRuleSets(rule.rule_set, domain))) return false;
    if (!rule.domain_regex.empty()) {
      if (domain.empty()) return false;
      bool found = false;
      for (const auto& re : rule_regexes[index]) found = found || RE2::PartialMatch(domain, *re);
      if (!found) return false;
    }
    return true;
  }

  // Reads the client's first bytes (a few reads at most while a request
  // head or ClientHello is incomplete) and keeps them for the way out. On
  // ports 80 and 443 the client speaks first, so the wait is the client's.
  Task<void> Sniff(std::shared_ptr<net::Stream>& client, InboundMetadata& metadata, const RouteRuleOptions& rule) {
    std::string bytes;
    std::vector<char> buffer(16 * 1024);
    bool sniff_http = rule.sniffer.empty() || Contains(rule.sniffer, "http");
    bool sniff_tls = rule.sniffer.empty() || Contains(rule.sniffer, "tls");
    for (int round = 0; round < 4; ++round) {
      auto read = co_await client->ReadSome(asio::buffer(buffer));
      bytes.append(buffer.data(), read.bytes);
      std::string domain;
      bool more = false;
      for (auto [enabled, sniffer] :
           {std::pair{sniff_http, &route::SniffHttpHost}, std::pair{sniff_tls, &route::SniffTlsServerName}}) {
        if (!enabled) continue;
        auto result = sniffer(bytes, domain);
        if (result == route::SniffResult::kFound) {
          metadata.sniffed_domain = domain;
          more = false;
          break;
        }
        more = more || result == route::SniffResult::kNeedMore;
      }
      if (!metadata.sniffed_domain.empty() || !more || read.ec) break;
    }
    if (!bytes.empty()) client = std::make_shared<net::PrefixedStream>(client, std::move(bytes));
  }

  // Streams that have gone are dropped from the list each time it has
  // doubled, not on every connection: many long-lived ones would make each
  // new connection walk them all.
  void Track(const std::shared_ptr<net::Stream>& stream) {
    if (live_streams.size() >= prune_streams_at) {
      live_streams.remove_if([](const auto& weak) { return weak.expired(); });
      prune_streams_at = std::max<std::size_t>(64, 2 * live_streams.size());
    }
    live_streams.push_back(stream);
  }

  Task<void> RouteConnection(std::shared_ptr<net::Stream> client, InboundMetadata metadata, DialReply reply) override {
    Track(client);
    bool replied = false;
    auto answer = [&](const base::Error& err) -> Task<bool> {
      if (replied) co_return true;
      replied = true;
      co_return co_await reply(err);
    };
    net::Outbound* outbound = FinalOutbound();
    std::string matched_rule = "final";
    for (std::size_t i = 0; i < options.route.rules.size(); ++i) {
      if (!Matches(i, metadata)) continue;
      const auto& rule = options.route.rules[i];
      if (rule.action == "route") {
        outbound = FindOutbound(rule.outbound);
        matched_rule = "route(" + rule.outbound + ")";
        break;
      }
      if (rule.action == "reject") {
        Log(LogLevel::kInfo, "connection to " + metadata.destination.ToString() + " rejected");
        co_await answer(ErrRejected);
        client->Close();
        co_return;
      }
      if (rule.action == "hijack-dns") {
        if (!co_await answer(base::kOk)) co_return;
        co_await ServeDnsStream(client);
        co_return;
      }
      if (rule.action == "sniff") {
        if (!co_await answer(base::kOk)) co_return;
        co_await Sniff(client, metadata, rule);
        continue;
      }
      if (rule.action == "resolve") {
        std::string domain = metadata.sniffed_domain.empty() ? metadata.destination.host : metadata.sniffed_domain;
        if (metadata.destination.IsIP()) continue;
        DomainResolverOptions resolver{rule.server, rule.strategy};
        auto addresses = co_await Lookup(domain, resolver);
        if (!addresses || addresses->empty()) {
          // Named: GCC 12 destroys a conditional's temporary twice in a
          // co_await'ed call.
          base::Error failure = addresses ? base::Error::New("no address") : addresses.error();
          co_await answer(failure);
          client->Close();
          co_return;
        }
        metadata.destination.host = addresses->front().to_string();
      }
    }
    if (!outbound) {
      co_await answer(base::Error::New("no outbound"));
      client->Close();
      co_return;
    }
    net::Destination destination = metadata.destination;
    if (!metadata.sniffed_domain.empty() && !destination.IsIP()) destination.host = metadata.sniffed_domain;
    auto remote = co_await outbound->Dial(destination);
    if (!remote) {
      Log(LogLevel::kError, "outbound/" + outbound->Type() + "[" + outbound->Tag() + "]: " + remote.error().message());
      co_await answer(remote.error());
      client->Close();
      co_return;
    }
    std::shared_ptr<net::Stream> upstream(std::move(*remote));
    Track(upstream);
    if (!co_await answer(base::kOk) || closed_flag) {
      upstream->Close();
      client->Close();
      co_return;
    }
    if (tracker) client = tracker->RoutedConnection(client, metadata, matched_rule, *outbound);
    RelayCount counted(NextRelayWorker());
    std::optional<net::Executor> relay_executor;
    if (counted.worker) relay_executor = counted.worker->io.get_executor();
    co_await net::Relay(client, upstream, relay_executor);
  }

  // A relay counted on its thread while it runs.
  struct RelayCount {
    explicit RelayCount(RelayWorker* taken) : worker(taken) {
      if (worker) ++worker->relays;
    }
    ~RelayCount() {
      if (worker) --worker->relays;
    }
    RelayCount(const RelayCount&) = delete;
    RelayCount& operator=(const RelayCount&) = delete;
    RelayWorker* worker;
  };

  // The relay thread for the next relay: the one with the fewest relays,
  // or a new one while every thread has one and more may start; none when
  // there is none and none could be started (the relay then stays on the
  // engine thread). A connection that follows one that has ended finds the
  // same warm thread, where a thread of its own would first have to wake
  // up and fault in its memory; parallel ones spread over threads of their
  // own. Two threads per
  // core, up to 32: a relay's splices also carry out the kernel's work for
  // the local peers at both ends of its connections, and a hundred bulk
  // relays on one thread per core took half again the CPU time of two per
  // core and moved a third fewer bytes.
  RelayWorker* NextRelayWorker() {
    static const std::size_t kRelayThreads = std::clamp(2 * std::thread::hardware_concurrency(), 1u, 32u);
    RelayWorker* least = nullptr;
    for (const auto& worker : relay_workers) {
      if (!least || worker->relays < least->relays) least = worker.get();
    }
    if ((least && least->relays == 0) || relay_workers.size() >= kRelayThreads) return least;
    auto worker = std::make_unique<RelayWorker>();
    worker->guard.emplace(worker->io.get_executor());
    try {
      worker->thread = std::thread([io = &worker->io] {
        net::BlockSigpipeOnThisThread();
        io->run();
      });
    } catch (const std::system_error&) {
      return least;
    }
    relay_workers.push_back(std::move(worker));
    return relay_workers.back().get();
  }

  // DNS over a stream (two-byte lengths) answered by the engine's resolver.
  Task<void> ServeDnsStream(std::shared_ptr<net::Stream> client) {
    std::string received;
    char buffer[4096];
    for (;;) {
      while (received.size() >= 2) {
        std::size_t length = (static_cast<unsigned char>(received[0]) << 8) | static_cast<unsigned char>(received[1]);
        if (received.size() < 2 + length) break;
        std::string query = received.substr(2, length);
        received.erase(0, 2 + length);
        auto answer = co_await ExchangeMessage(query, "", "");
        std::string reply = answer ? *answer : dns::BuildAnswer(query, dns::kRcodeServFail, {}, 0);
        std::string framed{static_cast<char>(reply.size() >> 8), static_cast<char>(reply.size() & 0xff)};
        framed += reply;
        auto written = co_await client->Write(asio::buffer(framed));
        if (written.ec) {
          client->Close();
          co_return;
        }
      }
      auto read = co_await client->ReadSome(asio::buffer(buffer));
      received.append(buffer, read.bytes);
      if (read.ec) break;
    }
    client->Close();
  }

  // --- datagrams ---------------------------------------------------------

  void TrackPacket(const std::shared_ptr<net::PacketConn>& conn) {
    live_packets.remove_if([](const auto& weak) { return weak.expired(); });
    live_packets.push_back(conn);
  }

  bool HijacksDatagram(const InboundMetadata& metadata) {
    for (std::size_t i = 0; i < options.route.rules.size(); ++i) {
      if (Matches(i, metadata)) return options.route.rules[i].action == "hijack-dns";
    }
    return false;
  }

  // The address a datagram to a name goes to: the first resolve rule that
  // matches it resolves the name (once per association); without one the
  // name itself goes out, for the way out to resolve or carry.
  Task<base::Result<std::string>> ResolveDatagram(const InboundMetadata& datagram,
                                                  std::map<std::string, std::string, std::less<>>& resolved) {
    const std::string& name = datagram.destination.host;
    if (auto it = resolved.find(name); it != resolved.end()) co_return it->second;
    for (std::size_t i = 0; i < options.route.rules.size(); ++i) {
      const auto& rule = options.route.rules[i];
      if (rule.action != "resolve" || !Matches(i, datagram)) continue;
      // Named: GCC 12 destroys a temporary argument of a co_await'ed call twice.
      DomainResolverOptions resolver{rule.server, rule.strategy};
      auto addresses = co_await Lookup(name, resolver);
      if (!addresses) co_return base::Fail(addresses.error());
      if (addresses->empty()) co_return base::Fail(base::Error::New("no address"));
      std::string address = addresses->front().to_string();
      resolved[name] = address;
      co_return address;
    }
    resolved[name] = name;
    co_return name;
  }

  Task<void> RoutePacketConnection(std::shared_ptr<net::PacketConn> client, InboundMetadata metadata) override {
    TrackPacket(client);
    net::Outbound* outbound = FinalOutbound();
    if (!outbound) {
      client->Close();
      co_return;
    }
    if (tracker) client = tracker->RoutedPacketConnection(client, metadata, "final", *outbound);
    std::shared_ptr<net::PacketConn> upstream;
    std::string buffer(65535, '\0');
    bool upstream_reader = false;
    std::map<std::string, std::string, std::less<>> resolved;  // names of this association
    for (;;) {
      net::Destination to;
      auto received = co_await client->ReceiveFrom(asio::buffer(buffer), to);
      if (received.ec) break;
      InboundMetadata datagram = metadata;
      datagram.destination = to;
      std::string payload(buffer.data(), received.bytes);
      if (HijacksDatagram(datagram)) {
        auto answer = co_await ExchangeMessage(payload, "", "");
        if (answer) co_await client->SendTo(asio::buffer(*answer), to);
        continue;
      }
      if (!to.IsIP()) {
        auto address = co_await ResolveDatagram(datagram, resolved);
        if (!address) {
          Log(LogLevel::kInfo, "datagram to " + to.ToString() + " dropped: " + address.error().message());
          continue;
        }
        to.host = std::move(*address);
      }
      if (!upstream) {
        auto opened = co_await outbound->ListenPacket(to);
        if (!opened) {
          Log(LogLevel::kError,
              "outbound/" + outbound->Type() + "[" + outbound->Tag() + "]: " + opened.error().message());
          break;
        }
        upstream = std::move(*opened);
        TrackPacket(upstream);
      }
      if (!upstream_reader) {
        upstream_reader = true;
        asio::co_spawn(
            Executor(),
            [client, upstream]() -> Task<void> {
              std::string back(65535, '\0');
              for (;;) {
                net::Destination from;
                auto got = co_await upstream->ReceiveFrom(asio::buffer(back), from);
                if (got.ec) break;
                auto sent = co_await client->SendTo(asio::buffer(back.data(), got.bytes), from);
                if (sent.ec) break;
              }
              client->Close();
            },
            asio::detached);
      }
      co_await upstream->SendTo(asio::buffer(payload), to);
    }
    client->Close();
    if (upstream) upstream->Close();
  }

  bool closed_flag = false;  // read on the engine thread only

  void CloseEverything() {
    closed_flag = true;
    if (cache_file) {
      if (cache_write_timer) cache_write_timer->cancel();
      cache_file->Store(EncodeCache(CacheSnapshot()));
    }
    for (auto& inbound : inbounds) inbound->Close();
    for (auto& [tag, transport] : transports) transport->Close();
    for (auto& outbound : outbounds) outbound->Close();
    for (auto& weak : live_streams) {
      auto stream = weak.lock();
      if (!stream) continue;
      // A stream that moved onto a relay thread is closed there.
      net::Executor executor = stream->GetExecutor();
      if (executor == Executor()) {
        stream->Close();
      } else {
        asio::post(executor, [stream] { stream->Close(); });
      }
    }
    for (auto& weak : live_packets) {
      if (auto conn = weak.lock()) conn->Close();
    }
    live_streams.clear();
    live_packets.clear();
  }
};

Engine::Engine() : parts_(std::make_unique<Parts>()) {}

Engine::~Engine() { Close(); }

base::Result<std::unique_ptr<Engine>> Engine::Create(const Options& options, const Registry& registry, LogSink* log,
                                                     RuleSetLoader rule_sets) {
  std::unique_ptr<Engine> engine(new Engine());
  Parts& parts = *engine->parts_;
  parts.options = options;
  if (!options.log.disabled && log) {
    auto level = ParseLogLevel(options.log.level);
    if (!level) return base::Fail(base::Errorf("log: unknown level %q", options.log.level));
    parts.sink = log;
    parts.level = *level;
  }
  if (options.cache_file.enabled && !options.cache_file.path.empty()) {
    parts.cache_file = std::make_unique<CacheFileWriter>(options.cache_file.path);
    if (!options.dns.disable_cache) parts.RestoreCache();
  }
  for (const auto& set : options.route.rule_set) {
    if (!rule_sets) return base::Fail(base::Errorf("rule set %q: no loader for local rule sets", set.tag));
    auto loaded = rule_sets(set);
    if (!loaded) return base::Fail(base::Wrap(loaded.error(), base::Sprintf("rule set %q", set.tag)));
    parts.rule_sets[set.tag] = *loaded;
  }
  for (const auto& rule : options.route.rules) {
    std::vector<std::unique_ptr<RE2>> compiled;
    for (const auto& pattern : rule.domain_regex) {
      auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
      if (!re->ok()) return base::Fail(base::Errorf("route rule: domain_regex %q: %s", pattern, re->error()));
      compiled.push_back(std::move(re));
    }
    parts.rule_regexes.push_back(std::move(compiled));
  }
  for (const auto& server : options.dns.servers) {
    const DnsTransportFactory* factory = registry.FindDnsTransport(server.type);
    if (!factory) return base::Fail(base::Errorf("dns server %q: unknown type %q", server.tag, server.type));
    auto transport = factory->create(parts, server);
    if (!transport) return base::Fail(base::Wrap(transport.error(), base::Sprintf("dns server %q", server.tag)));
    parts.transports[server.tag] = *transport;
  }
  for (const auto& outbound : options.outbounds) {
    const OutboundFactory* factory = registry.FindOutbound(outbound.type);
    if (!factory) return base::Fail(base::Errorf("outbound %q: unknown type %q", outbound.tag, outbound.type));
    auto created = factory->create(parts, outbound);
    if (!created) {
      return base::Fail(base::Wrap(created.error(), base::Sprintf("outbound/%s[%s]", outbound.type, outbound.tag)));
    }
    parts.outbounds.push_back(*created);
  }
  for (const auto& inbound : options.inbounds) {
    const InboundFactory* factory = registry.FindInbound(inbound.type);
    if (!factory) return base::Fail(base::Errorf("inbound %q: unknown type %q", inbound.tag, inbound.type));
    auto created = factory->create(parts, inbound);
    if (!created) {
      return base::Fail(base::Wrap(created.error(), base::Sprintf("inbound/%s[%s]", inbound.type, inbound.tag)));
    }
    parts.inbounds.push_back(*created);
  }
  return engine;
}

void Engine::SetTracker(ConnectionTracker* tracker) { parts_->tracker = tracker; }

base::Error Engine::Start() {
  Parts& parts = *parts_;
  {
    std::lock_guard lock(parts.mutex);
    if (parts.closed) return base::Error::New("engine is closed");
    if (parts.started) return base::Error::New("engine already started");
    parts.started = true;
  }
  // Sockets are opened on the calling thread before the loop runs, so a
  // bind failure is the caller's to see.
  for (auto& [tag, transport] : parts.transports) {
    if (auto err = transport->Start()) return base::Wrap(err, base::Sprintf("dns server %q", tag));
  }
  for (auto& inbound : parts.inbounds) {
    if (auto err = inbound->Start()) return base::Wrap(err, base::Sprintf("inbound %q", inbound->Tag()));
  }
  parts.guard.emplace(parts.io->get_executor());
  parts.thread = std::thread([&parts] {
    for (;;) {
      try {
        parts.io->run();
        break;
      } catch (const std::exception& e) {
        parts.Log(LogLevel::kError, std::string("engine: ") + e.what());
      }
    }
    std::lock_guard lock(parts.mutex);
    parts.thread_finished = true;
    parts.thread_done.notify_all();
  });
  return base::kOk;
}

void Engine::Close() {
  Parts& parts = *parts_;
  {
    std::lock_guard lock(parts.mutex);
    if (parts.closed) return;
    parts.closed = true;
  }
  if (parts.thread.joinable()) {
    asio::post(*parts.io, [&parts] { parts.CloseEverything(); });
    parts.guard.reset();
    std::unique_lock lock(parts.mutex);
    // Connections end as their sockets close; work that is still waiting on
    // a timer after that is cut short.
    if (!parts.thread_done.wait_for(lock, std::chrono::seconds(2), [&] { return parts.thread_finished; })) {
      parts.io->stop();
    }
    lock.unlock();
    parts.thread.join();
    // Stopped before the posted close could run (a busy engine thread): it
    // runs here, the thread being gone, so that no outbound keeps a
    // connection or timer past the io_context.
    if (!parts.closed_flag) parts.CloseEverything();
    // The engine thread ends once its relays have; what a relay thread
    // still holds after that was cut short above.
    for (auto& worker : parts.relay_workers) {
      worker->guard.reset();
      worker->io.stop();
      worker->thread.join();
    }
  } else {
    parts.CloseEverything();
  }
  parts.inbounds.clear();
  if (parts.cache_file) parts.cache_file->Close();
  // Destroys the work that never finished, sockets included, while the
  // objects it refers to are still alive; relay work holds streams of every
  // loop.
  for (auto& worker : parts.relay_workers) worker->io.Shutdown();
  parts.io->Shutdown();
  parts.live_streams.clear();
  parts.live_packets.clear();
}

net::Outbound* Engine::FindOutbound(std::string_view tag) { return parts_->FindOutbound(tag); }

std::optional<net::Destination> Engine::InboundAddress(std::string_view tag) {
  for (const auto& inbound : parts_->inbounds) {
    if (inbound->Tag() == tag) return inbound->LocalAddress();
  }
  return std::nullopt;
}

bool Engine::Spawn(std::function<net::Task<void>()> work) {
  std::lock_guard lock(parts_->mutex);
  if (parts_->closed || !parts_->started) return false;
  asio::co_spawn(parts_->io->get_executor(), std::move(work), asio::detached);
  return true;
}

net::Executor Engine::GetExecutor() { return parts_->io->get_executor(); }

Services& Engine::GetServices() { return *parts_; }

}  // namespace wrenmoor::proxy::engine
