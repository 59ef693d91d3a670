#include "services/direct_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "base/strings.h"

namespace wrenmoor::services {

namespace {

struct Transfer {
  CURL* handle = nullptr;
  const DirectRequest* request = nullptr;
  const base::Context* ctx = nullptr;
  base::Error body_error{};
  // The headers of the answer being received; a status line starts anew.
  std::vector<std::pair<std::string, std::string>> headers{};
  bool headers_shown = false;
  // Why a redirect's address was refused; empty when none was.
  std::string refused{};
};

// Why a redirect may not connect to `address`: a link-local address (the
// cloud metadata services live there) or an unspecified one, which reaches
// this host's own services.
std::optional<std::string> RefusedRedirectAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  bool is_v4 = false;
  if (address->sa_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    is_v4 = true;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
      is_v4 = true;
    } else {
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
      if (IN6_IS_ADDR_LINKLOCAL(&v6)) return base::Sprintf("%s 是链路本地地址", text);
      if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return base::Sprintf("%s 是未指定地址", text);
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!is_v4) return std::nullopt;
  ::inet_ntop(AF_INET, &v4, text, sizeof text);
  const std::uint32_t host = ntohl(v4.s_addr);
  if ((host & 0xffff0000u) == 0xa9fe0000u) return base::Sprintf("%s 是链路本地地址", text);
  if (host == 0) return base::Sprintf("%s 是未指定地址", text);
  return std::nullopt;
}

curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  long hops = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_REDIRECT_COUNT, &hops);
  if (purpose == CURLSOCKTYPE_IPCXN && hops > 0) {
    if (auto why = RefusedRedirectAddress(&address->addr)) {
      transfer->refused = std::move(*why);
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void ShowHeaders(Transfer& transfer) {
  if (transfer.headers_shown) return;
  transfer.headers_shown = true;
  if (!transfer.request->on_header) return;
  for (const auto& [name, value] : transfer.headers) transfer.request->on_header(name, value);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    transfer->headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  transfer->headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(base::TrimSpace(line.substr(colon + 1))));
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  ShowHeaders(*transfer);
  if (!transfer->request->on_body) return n;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (auto err = transfer->request->on_body(static_cast<int>(status), std::string_view(data, n))) {
    transfer->body_error = std::move(err);
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

base::Result<int> DirectHTTP(const base::Context::Ptr& ctx, const DirectRequest& request) {
  if (auto err = ctx->Err()) return base::Fail(err);
  const auto now = base::Context::Clock::now();
  const auto deadline = ctx->Earlier(now + request.timeout);
  const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  if (budget.count() <= 0) return base::Fail(base::ErrDeadlineExceeded);

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::Fail(base::Error::New("start an HTTP request"));
  Transfer transfer{.handle = curl.get(), .request = &request, .ctx = ctx.get()};
  char reason[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  // An empty proxy switches off every proxy, the environment's included.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_slist* extra = nullptr;
  for (const auto& line : request.headers) extra = curl_slist_append(extra, line.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> extra_owner(extra, &curl_slist_free_all);
  if (extra != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, extra);
  curl_blob ca{};
  if (!request.ca_pem.empty()) {
    ca.data = const_cast<char*>(request.ca_pem.data());
    ca.len = request.ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }
  const CURLcode code = curl_easy_perform(h);
  if (transfer.body_error) return base::Fail(transfer.body_error);
  if (code != CURLE_OK) {
    if (auto err = ctx->Err()) return base::Fail(err);
    if (code == CURLE_OPERATION_TIMEDOUT) return base::Fail(base::ErrDeadlineExceeded);
    std::string text = reason[0] != '\0' ? reason : curl_easy_strerror(code);
    long hops = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &hops);
    if ((hops > 0 || code == CURLE_TOO_MANY_REDIRECTS) && !transfer.headers_shown) {
      auto failure = std::make_shared<RedirectFailure>();
      char* target = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &target);
      failure->target = target != nullptr ? target : "";
      failure->reason = transfer.refused.empty() ? text : transfer.refused;
      return base::Fail(base::Error::WithDetail(std::move(text), std::move(failure)));
    }
    return base::Fail(base::Error::New(std::move(text)));
  }
  ShowHeaders(transfer);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

bool TraceIPScanner::Feed(std::string_view chunk) {
  while (!done_ && !chunk.empty()) {
    const std::size_t newline = chunk.find('\n');
    const std::string_view part = chunk.substr(0, newline);
    if (pending_.size() + part.size() > kMaxLine) {
      error_ = base::Error::New("bufio.Scanner: token too long");
      done_ = true;
      return true;
    }
    pending_.append(part);
    if (newline == std::string_view::npos) break;
    chunk.remove_prefix(newline + 1);
    std::string line = std::move(pending_);
    pending_.clear();
    done_ = Line(line);
  }
  return done_;
}

bool TraceIPScanner::Line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > 3 && line.starts_with("ip=")) {
    ip_ = std::string(line.substr(3));
    return true;
  }
  return false;
}

base::Result<std::string> TraceIPScanner::Finish() {
  if (!done_ && !pending_.empty()) {
    std::string line = std::move(pending_);
    pending_.clear();
    done_ = Line(line);
  }
  if (error_) return base::Fail(error_);
  if (ip_.empty()) return base::Fail(base::Error::New("ip not found"));
  return ip_;
}

base::Result<std::string> ParseTraceIP(std::string_view body) {
  TraceIPScanner scanner;
  scanner.Feed(body);
  return scanner.Finish();
}

}  // namespace wrenmoor::services
