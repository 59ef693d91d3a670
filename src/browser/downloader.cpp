#include "browser/downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "browser/http_client.h"

namespace wrenmoor::browser {

namespace {

constexpr std::chrono::nanoseconds kReportAfter{199999999};
constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxNoteBytes = 64 * 1024;

struct ResumeNote {
  std::string url;
  std::string validator;
  std::int64_t total = -1;
};

std::optional<ResumeNote> ReadNote(const std::filesystem::path& path) {
  auto text = base::ReadFile(path, kMaxNoteBytes);
  if (!text) return std::nullopt;
  std::vector<std::string> lines = base::Split(*text, "\n");
  if (lines.size() != 4 || !lines[3].empty()) return std::nullopt;
  auto total = base::ParseInt(lines[2], 10, 64);
  if (!total) return std::nullopt;
  return ResumeNote{lines[0], lines[1], *total};
}

void KeepNote(const std::filesystem::path& path, const ResumeNote& note) {
  std::error_code ec;
  if (note.validator.empty() || note.total <= 0 ||
      base::WriteFileAtomic(path, base::Sprintf("%s\n%s\n%d\n", note.url, note.validator, note.total))) {
    std::filesystem::remove(path, ec);
  }
}

// "bytes <first>-<last>/<total>"
bool ParseContentRange(std::string_view text, std::int64_t& first, std::int64_t& last, std::int64_t& total) {
  text = base::TrimSpace(text);
  if (!text.starts_with("bytes ")) return false;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  auto a = base::ParseInt(text.substr(0, dash), 10, 64);
  auto b = base::ParseInt(text.substr(dash + 1, slash - dash - 1), 10, 64);
  auto c = base::ParseInt(text.substr(slash + 1), 10, 64);
  if (!a || !b || !c || *a < 0 || *b < *a || *c <= *b) return false;
  first = *a;
  last = *b;
  total = *c;
  return true;
}

// Creates the missing ancestors of `dir`, one level at a time, with mode 0755.
base::Error MakeParents(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Error{} : base::PathError("mkdir", dir, ENOTDIR);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto err = MakeParents(dir.parent_path())) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::PathError("mkdir", dir, errno);
  return {};
}

base::Error CheckRequestURL(std::string_view url) {
  CURLU* u = curl_url();
  const std::string text(url);
  const CURLUcode code = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  curl_url_cleanup(u);
  if (code != CURLUE_OK) return base::Error::New(base::Sprintf("parse %q: %s", url, curl_url_strerror(code)));
  return {};
}

struct Attempt {
  std::string_view url;
  const std::filesystem::path* destination;
  std::int64_t present;                   // bytes asked to be continued (0: start over)
  const std::optional<ResumeNote>* note;  // the note the request continues
};

class Transfer {
 public:
  Transfer(const HttpClient& client, const ProgressFunc& progress, const DownloadOptions& options)
      : client_(client), progress_(progress), clock_(options.clock) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  }

  // An error, nothing, or restart_ when the answer cannot continue the file.
  base::Error Run(const Attempt& a);
  const base::Error restart_ = base::Error::New("answer does not continue the partial file");

 private:
  base::Error OnHead(const Attempt& a, const HttpResponse& r);
  base::Error OnBody(std::string_view chunk);
  double Speed(std::chrono::steady_clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    return seconds > 0 ? static_cast<double>(received_ - base_) / seconds : 0;
  }

  const HttpClient& client_;
  const ProgressFunc& progress_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  base::UniqueFd fd_;
  const std::filesystem::path* dest_ = nullptr;
  std::int64_t base_ = 0, received_ = 0, total_ = 0;
  std::chrono::steady_clock::time_point start_, last_report_;
  base::Error head_error_, write_error_;
};

base::Error Transfer::OnHead(const Attempt& a, const HttpResponse& r) {
  const std::filesystem::path& dest = *a.destination;
  dest_ = &dest;
  int fd = -1;
  if (r.status == 200) {
    fd = ::open(dest.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    base_ = 0;
    if (fd >= 0) KeepNote(ResumeNotePath(dest), ResumeNote{std::string(a.url), IfRangeValidator(r), r.content_length});
  } else if (r.status == 206 && a.present > 0) {
    std::int64_t first = 0, last = 0, total = 0;
    auto range = r.headers.Get("Content-Range");
    if (!range || !ParseContentRange(*range, first, last, total) || first != a.present || total != (*a.note)->total ||
        last != total - 1) {
      return restart_;
    }
    fd = ::open(dest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    base_ = a.present;
  } else {
    head_error_ = base::Errorf("unexpected status %d for %s", r.status, a.url);
    return head_error_;
  }
  if (fd < 0) {
    head_error_ = base::Errorf("open dest file: %w", base::PathError("open", dest, errno));
    return head_error_;
  }
  fd_.reset(fd);
  received_ = base_;
  total_ = r.content_length > 0 ? base_ + r.content_length : r.content_length;
  return {};
}

base::Error Transfer::OnBody(std::string_view chunk) {
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd_.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      write_error_ = base::Errorf("write: %w", base::PathError("write", *dest_, errno));
      return write_error_;
    }
    chunk.remove_prefix(static_cast<std::size_t>(n));
    received_ += n;
  }
  if (progress_ && (total_ <= 0 || received_ < total_)) {
    const auto now = clock_();
    if (now - last_report_ > kReportAfter) {
      progress_(received_, total_, Speed(now));
      last_report_ = now;
    }
  }
  return {};
}

base::Error Transfer::Run(const Attempt& a) {
  HttpRequest request;
  request.url = std::string(a.url);
  request.headers.emplace_back("Accept-Encoding", "identity");
  if (a.present > 0) {
    request.headers.emplace_back("Range", base::Sprintf("bytes=%d-", a.present));
    request.headers.emplace_back("If-Range", (*a.note)->validator);
  }
  start_ = last_report_ = clock_();
  auto response = client_.Do(
      base::CancelToken::Never(), request, [&](const HttpResponse& r) { return OnHead(a, r); },
      [&](std::string_view chunk) { return OnBody(chunk); });
  base::Error failure;
  if (!response) {
    const base::Error& err = response.error();
    if (err == restart_ || err == head_error_ || err == write_error_) {
      failure = err;
    } else if (const auto* f = err.As<HttpFailure>(); f && f->in_body && fd_.valid()) {
      failure = base::Errorf("read: %w", err);
    } else {
      failure = base::Errorf("http get: %w", err);
    }
  }
  if (fd_.valid() && ::close(fd_.release()) != 0) {
    auto close_error = base::Errorf("close dest file: %w", base::PathError("close", *a.destination, errno));
    failure = failure ? base::Join({failure, close_error}) : close_error;
  }
  if (failure) return failure;
  std::error_code ec;
  std::filesystem::remove(ResumeNotePath(*a.destination), ec);
  if (progress_) progress_(received_, received_, Speed(clock_()));
  return {};
}

}  // namespace

std::filesystem::path ResumeNotePath(const std::filesystem::path& destination) {
  return std::filesystem::path(destination.string() + ".resume");
}

base::Error DownloadFileResumable(std::string_view url, const std::filesystem::path& destination,
                                  const ProgressFunc& progress, const DownloadOptions& options) {
  if (auto err = MakeParents(destination.parent_path())) return base::Errorf("create dir: %w", err);
  if (auto err = CheckRequestURL(url)) return base::Errorf("create request: %w", err);

  HttpClientOptions client_options;
  client_options.timeout = options.timeout;
  client_options.ca_file = options.ca_file;
  client_options.redirect_policy = [](const std::string&, int requests) -> base::Error {
    if (requests >= kMaxRedirects) return base::Error::New("stopped after 10 redirects");
    return {};
  };
  const HttpClient client(std::move(client_options));

  std::int64_t present = 0;
  struct stat st {};
  if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)) present = st.st_size;
  const std::optional<ResumeNote> note = ReadNote(ResumeNotePath(destination));
  // Only a copy of this very URL with a validator and a known size is continued.
  if (!note || note->url != url || note->validator.empty() || note->total <= 0 || present > note->total) present = 0;

  Transfer first(client, progress, options);
  const Attempt resume{url, &destination, present, &note};
  base::Error err = first.Run(resume);
  if (err != first.restart_) return err;
  Transfer again(client, progress, options);
  const Attempt over{url, &destination, 0, &note};
  return again.Run(over);
}

}  // namespace wrenmoor::browser
