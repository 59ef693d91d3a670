/*
 * Carries out one HTTP request as a chain of single libcurl transfers, each on a new handle with
 * its own Hop. The header, body and progress callbacks write what they learn into that Hop, and
 * end a transfer early by returning a short count or a non-zero value. Do reads the Hop before
 * libcurl's result code, because a redirect, a handler's error and a cancellation all reach
 * libcurl as a plain abort. Separate helpers judge whether an answer's ETag or date can serve as a
 * validator; they touch no client state.
 */
#include "browser/http_client.h"

#include <curl/curl.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace wrenmoor::browser {

const base::Error ErrRedirectRefused = base::Error::New("Larkspire 下载重定向超出 Wrenmoor 内核代理目录");

namespace {

// Do compares requests + 1 with this, so the answer to the fifth request (requests == 4) may no
// longer redirect. A redirect_policy is not bound by it.
constexpr int kMaxRequests = 5;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "Get", "Head": the method as the error texts write it.
std::string MethodWord(std::string_view method) {
  std::string word = base::ToLower(method);
  // "GET" is lowered to "get", then 'g' - 'a' + 'A' gives 'G'. The sum presumes that the first
  // character is an ASCII letter.
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

base::Error TransferError(const HttpRequest& request, std::string_view url, const base::Error& cause, bool in_body) {
  return base::Error::Wrapping(MethodWord(request.method) + " " + base::Quote(url) + ": " + cause.message(), {cause},
                               std::make_shared<HttpFailure>(in_body));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one hop.
struct Hop {
  // The four pointers borrow Do's arguments, which outlive the hop.
  const base::CancelToken* ctx;
  const HttpRequest* request;
  const HttpClient::HeadHandler* on_head;
  const HttpClient::BodyHandler* on_body;
  HttpResponse response;
  bool head_done = false;
  bool redirect = false;
  std::string location;
  base::Error stop;  // a handler's error or the cancellation
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new head, so whatever an earlier one, such as 100 Continue, left
    // behind is dropped.
    hop->response.headers = HttpHeaders();
    hop->response.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200. A code
      // that does not parse leaves 0, which the blank-line branch treats like an interim answer.
      auto code = base::ParseInt(base::TrimSpace(line.substr(sp + 1, 3)), 10, 32);
      if (code) hop->response.status = static_cast<int>(*code);
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (hop->response.status < 200) return n;  // an interim answer
    auto location = hop->response.headers.Get("Location");
    // A redirect status without a Location is handed on as a final answer.
    if (IsRedirect(hop->response.status) && location) {
      hop->redirect = true;
      hop->location = *location;
      // Taking fewer bytes than n makes libcurl fail the transfer; Do tests `redirect` before the
      // result code, so that failure is not reported.
      return 0;  // the redirect's body is not wanted
    }
    HttpResponse& r = hop->response;
    r.content_length = -1;
    if (auto cl = r.headers.Get("Content-Length")) {
      if (auto v = base::ParseInt(base::TrimSpace(*cl), 10, 64); v && *v >= 0) r.content_length = *v;
    }
    if (hop->request->decompress) {
      auto enc = r.headers.Get("Content-Encoding");
      if (enc && !base::TrimSpace(*enc).empty() && !base::EqualFold(base::TrimSpace(*enc), "identity")) {
        // The declared length counts encoded bytes, while OnBody receives decoded ones.
        r.uncompressed = true;
        r.content_length = -1;
      }
    }
    hop->head_done = true;
    if (*hop->on_head) {
      if (auto err = (*hop->on_head)(r)) {
        hop->stop = err;
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    hop->response.headers.Add(std::string(base::TrimSpace(line.substr(0, colon))),
                              std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (auto err = hop->ctx->Err()) {
    // Kept here because libcurl itself would report just a write error for the 0 returned next.
    hop->stop = err;
    return 0;
  }
  if (*hop->on_body) {
    if (auto err = (*hop->on_body)(std::string_view(data, n))) {
      hop->stop = err;
      return 0;
    }
  }
  return n;
}

// libcurl also calls this while no data arrives, so a stalled transfer can still be cancelled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  if (auto err = hop->ctx->Err()) {
    hop->stop = err;
    return 1;
  }
  return 0;
}

// `location` resolved against `base`; empty when it cannot be.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::string out;
  // Setting a second URL on the same handle resolves it against the first: "c.zip" after the path
  // "/a/b.zip" gives "/a/c.zip". The flag lets an unsupported scheme through parsing, so that the
  // redirect rule gets to judge it.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      out = full;
      curl_free(full);
    }
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

bool StrongETag(std::string_view tag) {
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
  for (char c : tag.substr(1, tag.size() - 2)) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '"' || u == 0x7f) return false;
  }
  return true;
}

bool HttpDate(const std::string& text) {
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S %Z", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), format, &tm);
    // A form must use up the whole text; trailing characters count as no match.
    if (end && *end == '\0') return true;
  }
  return false;
}

std::string IfRangeValidator(const HttpResponse& response) {
  auto trimmed = [&](std::string_view name) {
    auto v = response.headers.Get(name);
    return v ? std::string(base::TrimSpace(*v)) : std::string();
  };
  if (std::string etag = trimmed("ETag"); StrongETag(etag)) return etag;
  if (std::string modified = trimmed("Last-Modified"); !modified.empty() && HttpDate(modified)) return modified;
  return {};
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (base::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { GlobalInit(); }

base::Result<HttpResponse> HttpClient::Do(const base::CancelToken& ctx, const HttpRequest& request,
                                          const HeadHandler& on_head, const BodyHandler& on_body) const {
  if (auto err = ctx.Err()) return base::Fail(err);
  // Fixed once for the chain: with 5000 ms, a first hop of 3000 ms leaves 2000 ms for the second.
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  std::string url = request.url;
  for (int requests = 0;; ++requests) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return base::Fail(TransferError(request, url, base::Error::New("cannot start a transfer"), false));
    Hop hop{&ctx, &request, &on_head, &on_body, {}, false, false, {}, {}};
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [k, v] : request.headers) {
      // Append copies the text, so the temporary may go; release() hands over the old list and
      // reset() takes the one that comes back.
      headers.reset(curl_slist_append(headers.release(), (k + ": " + v).c_str()));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must return here, since libcurl reads a time-out of 0 as no limit.
    if (left.count() <= 0) {
      return base::Fail(TransferError(request, url, base::Error::New("Client.Timeout exceeded"), false));
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Off, so that each target comes back to the checks after the transfer before a request goes
    // to it.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    // Progress calls are off by default; without this OnProgress would not run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (request.decompress) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (request.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    CURLcode code = curl_easy_perform(c);
    // Returned bare, without HttpFailure, so that callers can tell it from a failed transfer.
    if (hop.stop) return base::Fail(hop.stop);
    if (hop.redirect) {
      std::string next = ResolveLocation(url, hop.location);
      // The policy replaces both the request limit and the URL rule, and is given 1 after the
      // first request. An unresolved target bypasses it and is refused below.
      if (options_.redirect_policy && !next.empty()) {
        if (auto err = options_.redirect_policy(next, requests + 1)) {
          return base::Fail(TransferError(request, next, err, false));
        }
        url = std::move(next);
        continue;
      }
      if (next.empty() || requests + 1 >= kMaxRequests ||
          !kernelfiles::AllowedLarkspireURL(next, options_.host, options_.redirect_path)) {
        return base::Fail(TransferError(request, next.empty() ? hop.location : next, ErrRedirectRefused, false));
      }
      url = std::move(next);
      continue;
    }
    if (code != CURLE_OK) {
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
      return base::Fail(TransferError(request, url, base::Error::New(text), hop.head_done));
    }
    // The transfer ended well but no final head came, for example after interim answers alone.
    if (!hop.head_done) {
      return base::Fail(TransferError(request, url, base::Error::New("no answer"), false));
    }
    hop.response.url = url;
    return std::move(hop.response);
  }
}

}  // namespace wrenmoor::browser
