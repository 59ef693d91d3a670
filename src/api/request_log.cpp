#include "api/request_log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <map>

#include "api/query.h"
#include "api/router.h"
#include "base/log.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace wrenmoor::api {

namespace {

constexpr std::array<std::string_view, 37> kLoggedCodes = {
    "not_found",
    "invalid_json",
    "unauthorized",
    "invalid_input",
    "kernel_in_use",
    "unknown_field",
    "body_too_large",
    "internal_error",
    "profile_running",
    "request_timeout",
    "kernel_not_found",
    "origin_forbidden",
    "request_canceled",
    "browser_not_ready",
    "launch_check_busy",
    "proxy_test_failed",
    "launch_check_limit",
    "method_not_allowed",
    "launch_check_failed",
    "service_unavailable",
    "profile_data_unsafe",
    "cookies_unavailable",
    "kernel_install_busy",
    "launch_check_timeout",
    "launch_check_warning",
    "kernel_not_installed",
    "launch_check_changed",
    "invalid_configuration",
    "kernel_install_failed",
    "unknown_kernel_family",
    "unsupported_media_type",
    "kernel_already_installed",
    "kernel_catalog_unavailable",
    "kernel_version_unsupported",
    "kernel_confirmation_required",
    "kernel_installation_not_found",
    "kernel_management_unavailable",
};

constexpr std::array<std::string_view, 9> kMethods = {"GET",   "PUT",    "HEAD",    "POST",   "PATCH",
                                                      "TRACE", "DELETE", "CONNECT", "OPTIONS"};

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::size_t kMaxLoggedQuery = 8192;

std::atomic<std::uint64_t> request_counter{0};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool CanonicalUUID(std::string_view v) {
  if (v.size() != 36) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (v[i] != '-') return false;
    } else if (!IsHex(v[i])) {
      return false;
    }
  }
  return true;
}

// A decimal number in canonical form (no sign, no leading zeros) within
// [lo, hi].
bool CanonicalNumber(std::string_view v, std::uint64_t lo, std::uint64_t hi) {
  auto n = base::ParseUint(v, 10, 64);
  return n && *n >= lo && *n <= hi && base::FormatUint(*n) == v;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string ClientIP(const std::string& remote) {
  std::string host = remote;
  if (auto colon = remote.rfind(':'); colon != std::string::npos && remote.find(':') == colon) {
    host = remote.substr(0, colon);
  } else if (!remote.empty() && remote.front() == '[') {
    if (auto close = remote.find(']'); close != std::string::npos) host = remote.substr(1, close - 1);
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return ec ? std::string() : host;
}

}  // namespace

void SetRequestError(const Request& req, std::string_view code) {
  if (!req.log) return;
  const bool known = std::find(kLoggedCodes.begin(), kLoggedCodes.end(), code) != kLoggedCodes.end();
  req.log->error_code = known ? std::string(code) : "internal_error";
}

std::string SafeLogPath(const Backend& backend, std::string_view pattern,
                        const std::vector<std::pair<std::string, std::string>>& params) {
  if (pattern.empty()) return "[unmatched]";
  std::string out(pattern);
  for (std::string_view name : {"id", "job_id", "version", "family"}) {
    const std::string braced = "{" + std::string(name) + "}";
    if (out.find(braced) == std::string::npos) continue;
    std::string value;
    for (const auto& [k, v] : params) {
      if (k == name) value = v;
    }
    bool ok = false;
    if (name == "family") {
      if (backend.LookupKernel) {
        auto binding = backend.LookupKernel(value);
        ok = binding && binding->kernel && binding->kernel->ID() == value;
      }
    } else if (name == "version") {
      ok = CanonicalNumber(value, 1, UINT64_MAX);
    } else {
      ok = CanonicalUUID(value);
    }
    ReplaceAll(out, braced, ok ? value : std::string(kRedacted));
  }
  return out;
}

std::string SafeLogQuery(std::string_view raw) {
  if (raw.empty()) return "";
  if (raw.size() > kMaxLoggedQuery) return "omitted=[REDACTED]";
  auto [values, failed] = ParseQuery(raw);
  std::vector<std::string> parts;
  for (std::string_view name : {"page", "page_size", "status", "format", "q", "group_id", "proxy_id"}) {
    auto it = values.find(std::string(name));
    if (it == values.end()) continue;
    bool ok = false;
    if (it->second.size() == 1) {
      const std::string& v = it->second.front();
      if (name == "page") {
        ok = CanonicalNumber(v, 1, 1000000);
      } else if (name == "page_size") {
        ok = CanonicalNumber(v, 1, 200);
      } else if (name == "status") {
        ok = v == "running" || v == "stopped";
      } else if (name == "format") {
        ok = v == "json" || v == "netscape" || v == "auto" || v == "header";
      }
    }
    parts.push_back(std::string(name) + "=" + (ok ? it->second.front() : std::string(kRedacted)));
    values.erase(it);
  }
  if (failed || !values.empty()) parts.emplace_back("omitted=[REDACTED]");
  return base::Join(parts, "&");
}

Middleware LoggingMiddleware(const Router& root, const Backend& backend, RequestLogSink sink) {
  // A store that refuses entries (a full disk, a damaged file) refuses them
  // all: its failure is logged when it begins and when it ends, not for
  // every request.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  return [&root, &backend, sink = std::move(sink), failing](Handler next) -> Handler {
    return [&root, &backend, sink, failing, next = std::move(next)](Request& req, Response& res) {
      const base::Time start = base::Time::Now();
      const auto steady_start = std::chrono::steady_clock::now();
      const std::uint64_t n = ++request_counter;
      const std::string request_id = base::Sprintf("%x-%x", static_cast<std::uint64_t>(start.unix_nanos()), n);
      res.headers().Set("X-Request-ID", request_id);
      RequestLogMetadata meta;
      req.log = &meta;

      auto finish = [&] {
        req.log = nullptr;
        int status = res.status();
        if (status == 0) status = meta.error_code == "request_canceled" ? 499 : 200;
        if (!sink) return;
        if (req.method == "OPTIONS" && status < 400) return;
        auto match = root.Find(req.method, req.path);
        db::RequestLogEntry e;
        e.Time = start;
        e.Method = std::find(kMethods.begin(), kMethods.end(), req.method) != kMethods.end() ? req.method : "[unknown]";
        e.Path = SafeLogPath(backend, match.route ? match.pattern : "", match.params);
        e.Status = status;
        e.LatencyMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - steady_start)
                .count();
        e.ClientIP = ClientIP(req.remote_address);
        e.RequestID = request_id;
        e.Route = match.route ? match.pattern : "";
        e.Query = SafeLogQuery(req.raw_query);
        e.RequestBytes = req.content_length ? static_cast<std::int64_t>(*req.content_length) : -1;
        e.ResponseBytes = static_cast<int>(res.bytes_written());
        e.ErrorCode = meta.error_code;
        e.BatchTotal = meta.batch_total;
        e.BatchFailed = meta.batch_failed;
        if (sink(std::move(e))) {
          if (!failing->exchange(true)) {
            base::log::Error(base::Sprintf("API request log persistence failed; request_id=%s", request_id));
          }
        } else if (failing->exchange(false)) {
          base::log::Info("API request log persistence works again");
        }
      };
      try {
        next(req, res);
      } catch (...) {
        finish();
        throw;
      }
      finish();
    };
  };
}

}  // namespace wrenmoor::api
