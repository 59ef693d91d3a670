#include "browser/install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/archive.h"
#include "browser/kernelfiles/fsutil.h"
#include "browser/kernelfiles/kernel_dirs.h"
#include "browser/kernelfiles/revision.h"
#include "browser/native.h"
#include "kernelversion/major.h"
#include "locales/messages.h"

namespace wrenmoor::browser {

namespace fs = std::filesystem;
namespace kf = kernelfiles;
using kf::LarkspireDownload;

namespace {

// The first word of `text` that is a four-part version of `major`.
std::string FullVersionIn(std::string_view text, std::string_view major) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    const std::string_view word = text.substr(i, j - i);
    if (std::count(word.begin(), word.end(), '.') == 3 && kernelversion::Major(word) > 0 &&
        std::to_string(kernelversion::Major(word)) == major) {
      return std::string(word);
    }
    i = j;
  }
  return "";
}

// What the executable answered for "--version": its output (the first
// 4 KiB) and how it ended.
struct VersionAnswer {
  std::string output;
  int status = 0;  // exit status when it exited
  int signal = 0;  // the signal that ended it, else 0
  bool timed_out = false;
};

// Works in two waits under one deadline: first for the output to end, then for the process to
// exit. A process that closes its output but keeps running therefore still times out.
base::Result<VersionAnswer> AskVersion(const fs::path& executable, std::chrono::milliseconds timeout) {
  int pipe_fds[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // the write end would hold back the end of the output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Fail(base::PathError("pipe", executable, errno));
  base::UniqueFd read_end(pipe_fds[0]);
  base::UniqueFd write_end(pipe_fds[1]);
  SpawnOptions options;
  options.output_fd = write_end.get();
  options.working_dir = executable.parent_path();
  auto pid = SpawnInOwnGroup(executable, {executable.string(), "--version"}, options);
  // The parent's copy must go before reading starts, or read() would never see the end of the
  // output.
  write_end.reset();
  if (!pid) return base::Fail(pid.error());
  VersionAnswer answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  };
  // Until the output ends (every holder of the pipe closed it) or time is up.
  for (;;) {
    if (left() <= 0) {
      answer.timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left()));
    if (ready < 0 && errno == EINTR) continue;
    // Nothing was ready; the test at the top of the loop decides whether time is up.
    if (ready <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The size is tested before the append, so the text can reach 4095 + 512 = 4607 bytes. Later
    // output is still read and dropped, so that the child does not block on a full pipe.
    if (answer.output.size() < 4096) answer.output.append(buffer, static_cast<std::size_t>(n));
  }
  // Its end is seen without reaping it, so that its group cannot be
  // another's yet when whatever it left behind there is ended.
  siginfo_t info{};
  while (!answer.timed_out) {
    // With WNOHANG, waitid also returns 0 while the child is still running. A pid of 0 left in
    // place tells that case from an exit.
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) break;
    if (info.si_pid == *pid) break;
    if (left() <= 0) {
      answer.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-*pid, SIGKILL);
  // The group has been killed by now, so this blocking wait ends even after a time-out, and it
  // reaps the child.
  int wait_status = 0;
  while (::waitpid(*pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // After a time-out the signal seen here could be the SIGKILL sent above, so neither field is
  // filled in.
  if (!answer.timed_out) {
    if (WIFEXITED(wait_status)) answer.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) answer.signal = WTERMSIG(wait_status);
  }
  return answer;
}

}  // namespace

base::Result<std::string> LarkspireKernelReportedVersion(const fs::path& executable, std::string_view major,
                                                         std::chrono::milliseconds timeout) {
  auto fail = [](base::Error cause) { return base::Fail(base::Errorf("Larkspire 内核版本检查失败：%w", cause)); };
  auto answer = AskVersion(executable, timeout);
  if (!answer) return fail(base::Errorf("运行 --version：%w", answer.error()));
  // Tested first, because a time-out leaves signal and status at 0, which would pass for a clean
  // exit.
  if (answer->timed_out) {
    return fail(base::Errorf("--version 在 %s 内没有回答", base::FormatDuration(timeout)));
  }
  if (answer->signal != 0) return fail(base::Errorf("--version 被信号 %d 终止", answer->signal));
  if (answer->status != 0) return fail(base::Errorf("--version 以状态 %d 退出", answer->status));
  std::string version = FullVersionIn(answer->output, major);
  if (version.empty()) return fail(base::Errorf("--version 没有报告 %s 的完整版本", std::string(major)));
  return version;
}

base::Error WriteLarkspireKernelFullVersion(const fs::path& bundle, std::string_view executable,
                                            std::string_view major) {
  // The executable is run even when the archive brought a version file, so a kernel that cannot
  // answer for `major` fails the installation in either case.
  auto version = LarkspireKernelReportedVersion(bundle / executable, major);
  if (!version) return version.error();
  const fs::path file = bundle / kf::kLarkspireFullVersionFileName;
  if (auto st = kf::Lstat(file); st) return base::kOk;  // the archive brought its own
  return base::WriteFileAtomic(file, *version + "\n");
}

namespace {

// Guards the set of target directories that have an installation or update under way in this
// process.
std::mutex registry_mu;
std::set<fs::path>& Registry() {
  static std::set<fs::path> registry;
  return registry;
}

const base::Error& SizeMismatch() {
  static const base::Error err = base::Error::New("Larkspire 安装包大小与下载目录不一致");
  return err;
}

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Md = std::unique_ptr<EVP_MD_CTX, MdFree>;

Md NewDigest(const EVP_MD* type) {
  Md md(EVP_MD_CTX_new());
  // The context is ready for updates from here on; FinishHex ends it and may be called once for
  // each context.
  EVP_DigestInit_ex(md.get(), type, nullptr);
  return md;
}

std::string FinishHex(EVP_MD_CTX* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out, &n);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    // High half first: the byte 0xaf gives 10 and 15, hence "af". An MD5 of 16 bytes becomes 32
    // characters.
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

HttpRequest ArchiveRequest(const std::string& method, const LarkspireDownload& row) {
  HttpRequest request;
  request.method = method;
  request.url = row.url;
  // Asking for identity makes the declared length, the bytes counted and both digests refer to the
  // archive as stored. `decompress` stays off for the same reason.
  request.headers = {{"User-Agent", std::string(kf::kUserAgent)}, {"Accept-Encoding", "identity"}};
  return request;
}

// Creates a fresh directory `dir`/<prefix><random> (mode 0700).
base::Result<fs::path> MakeTempDir(const fs::path& dir, const std::string& prefix) {
  std::string pattern = (dir / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the X's in place, so `pattern` must be writable and holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", pattern, errno));
  return fs::path(pattern);
}

// False means the error came from a handler or from cancellation. Callers return such an error
// without adding a prefix, and `in_body` is left untouched.
bool IsTransferFailure(const base::Error& err, bool* in_body) {
  const auto* f = err.As<HttpFailure>();
  if (!f) return false;
  *in_body = f->in_body;
  return true;
}

}  // namespace

base::Result<InstallRegistration> InstallRegistration::Acquire(const fs::path& target) {
  std::lock_guard lock(registry_mu);
  // A second attempt on the same target is refused at once and does not wait. The path comes from
  // InstallTarget with symlinks resolved, so two spellings of one root meet in the same entry.
  if (!Registry().insert(target).second) return base::Fail(base::Error::New("Larkspire 内核正在安装"));
  return InstallRegistration(target);
}

InstallRegistration::~InstallRegistration() {
  // An object with an empty path holds no entry, so there is nothing to erase.
  if (target_.empty()) return;
  std::lock_guard lock(registry_mu);
  Registry().erase(target_);
}

base::Error KernelInstaller::Rename(const fs::path& from, const fs::path& to) {
  // Both ways must fail when `to` exists: Install relies on that to detect a kernel that appeared
  // meanwhile, and Replace to avoid overwriting a directory.
  return rename_no_replace ? rename_no_replace(from, to) : base::RenameNoReplace(from, to);
}

// The request serves just to find a row. The catalog's own row is returned, so fields not compared
// here, such as size and from_remote, come from the catalog and not from the caller.
base::Result<LarkspireDownload> KernelInstaller::SelectCatalogDownload(const base::CancelToken& ctx,
                                                                       const LarkspireDownload& requested) {
  if (auto err = kf::ValidateLarkspireDownload(requested, catalog_.settings().distribution.host))
    return base::Fail(err);
  const std::int64_t major = kernelversion::Major(requested.version);
  if (major < kf::kMinSupportedMajor) return base::Fail(base::Error::New(locales::KernelVersionUnsupported(major)));
  auto rows = catalog_.List(ctx, {});
  if (!rows) return base::Fail(rows.error());
  for (const auto& row : *rows) {
    if (row.version == requested.version && row.url == requested.url && row.md5 == requested.md5 &&
        row.sha256 == requested.sha256 && row.release_date == requested.release_date &&
        row.platform == requested.platform && row.arch == requested.arch) {
      return row;
    }
  }
  return base::Fail(base::Error::New("Wrenmoor 下载目录没有这个 Larkspire 安装包"));
}

base::Result<KernelInstaller::Target> KernelInstaller::InstallTarget(const base::CancelToken& ctx, const fs::path& root,
                                                                     const std::string& major_text) {
  // Prefixing the text puts it through the parser for directory names: "130" is tested as
  // "chrome_130". The directory is later named from the parsed number, not from the text.
  auto major = kf::LarkspireKernelDirectoryVersion("chrome_" + major_text);
  if (!major) return base::Fail(base::Error::New("无效的内核版本"));
  if (*major < kf::kMinSupportedMajor) return base::Fail(base::Error::New(locales::KernelVersionUnsupported(*major)));
  if (auto err = ctx.Err()) return base::Fail(err);
  if (base::TrimSpace(root.native()).empty()) return base::Fail(base::Error::New("内核安装目录不能为空"));
  std::error_code ec;
  const fs::path abs = fs::absolute(root, ec);
  if (ec) return base::Fail(base::PathError("abs", root, ec.value()));
  fs::create_directories(abs, ec);
  if (ec) return base::Fail(base::Errorf("创建内核安装目录：%w", base::PathError("mkdir", abs, ec.value())));
  // Lstat does not follow a link in the last component, so a root that is itself a symlink is
  // refused. Links higher up the path are allowed and are resolved next.
  auto st = kf::Lstat(abs);
  if (!st || !S_ISDIR(st->st_mode)) return base::Fail(base::Error::New("内核安装根路径必须是普通目录"));
  WRENMOOR_ASSIGN_OR_RETURN(auto resolved, kf::EvalSymlinks(abs));
  return Target{resolved, resolved / kf::LarkspireKernelDirectoryName(*major)};
}

// Sends a HEAD request and returns the row with its size set to the declared length. Download
// depends on this, as it refuses a row whose size is below 1.
base::Result<LarkspireDownload> KernelInstaller::ResolveArchiveSize(const base::CancelToken& ctx,
                                                                    const HttpClient& client, LarkspireDownload row) {
  const base::Error untrusted = base::Error::New("Larkspire 安装包没有可信的精确大小，或与下载目录不一致");
  auto response = client.Do(ctx, ArchiveRequest("HEAD", row));
  if (!response) {
    bool in_body = false;
    if (IsTransferFailure(response.error(), &in_body)) {
      return base::Fail(base::Errorf("读取 Larkspire 安装包大小：%w", response.error()));
    }
    return base::Fail(response.error());
  }
  if (response->status != 200) return base::Fail(base::Errorf("读取 Larkspire 安装包大小：HTTP %d", response->status));
  const std::int64_t length = response->content_length;
  // An undeclared length is -1 and fails the first test. A row size of 0 accepts any length within
  // the limit, while a row size of 500 refuses 499.
  if (length < 1 || length > kf::kMaxArchiveSize || (row.size > 0 && length != row.size)) return base::Fail(untrusted);
  auto encoding = response->headers.Get("Content-Encoding");
  // Under another encoding the declared length would not be the size of the archive.
  if (encoding && !encoding->empty() && *encoding != "identity") {
    return base::Fail(base::Error::New("Larkspire 安装包使用了非预期的传输编码"));
  }
  row.size = length;
  return row;
}

namespace {

// The downloaded archive on its way to its file and through both digests,
// in blocks of 256 KiB: one worker writes each block and feeds SHA-256,
// another feeds MD5, each at its own pace, so that neither the slower digest
// nor a stalling file write holds up the transfer until the ring is full.
// The hand-over is lock-free (counters and atomic waits): on a busy machine
// a preempted lock holder would stall all three threads.
class ArchiveSink {
 public:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  // 32 blocks of 256 KiB let the transfer run at most 8 MiB ahead of the slower worker.
  static constexpr std::uint64_t kBlocks = 32;
  static constexpr std::uint64_t kWritebackStep = 8 << 20;

  // The threads start in the constructor's body, when every member they use has been initialised.
  ArchiveSink(int fd, fs::path file)
      : fd_(fd), file_(std::move(file)), md5_(NewDigest(EVP_md5())), sha256_(NewDigest(EVP_sha256())), ring_(kBlocks) {
    writer_ = std::thread([this] { Consume(written_, [this](const Block& b) { return WriteAndHash(b); }); });
    hasher_ = std::thread([this] {
      Consume(hashed_, [this](const Block& b) {
        EVP_DigestUpdate(md5_.get(), b.data.get(), b.size);
        // MD5 has no failing path here, so the writer alone ever sets `error_`.
        return base::Error{};
      });
    });
  }
  // Both threads must be joined before the members go, and before the owner closes the borrowed
  // descriptor. Blocks still waiting may be left unprocessed, which matters to nobody: Finish has
  // waited for all of them or the download was given up.
  ~ArchiveSink() {
    closing_.store(true, std::memory_order_release);
    Wake(wake_workers_);
    writer_.join();
    hasher_.join();
  }

  // Copies the chunk into as many blocks as it needs: 600 KiB on an empty block fills and
  // publishes two and leaves 88 KiB in a third. An error seen here may stem from a block handed
  // over much earlier.
  base::Error Append(std::string_view chunk) {
    while (!chunk.empty()) {
      Block& block = ring_[filled_ % kBlocks];
      // Size 0 means a slot is about to be entered. With 32 published and the slower worker at 0,
      // slot 0 is still in use and 32 < 0 + 32 fails; once that worker reaches 1, the slot may be
      // overwritten.
      if (current_size_ == 0) {
        // The slot is free once both workers are past its previous use.
        if (auto err = WaitForWorkers([this] { return filled_ < Slowest() + kBlocks; })) return err;
        // Allocated on first use and then kept, so a small archive does not take the whole ring.
        if (!block.data) block.data = std::make_unique<char[]>(kBlockSize);
      }
      const std::size_t n = std::min(chunk.size(), kBlockSize - current_size_);
      std::memcpy(block.data.get() + current_size_, chunk.data(), n);
      current_size_ += n;
      chunk.remove_prefix(n);
      if (current_size_ == kBlockSize) Publish();
    }
    return {};
  }

  // Every byte written and hashed: the two digests in lower-case hex.
  base::Error Finish(std::string* md5_hex, std::string* sha256_hex) {
    // The last block is usually not full and would otherwise stay unpublished.
    if (current_size_ > 0) Publish();
    // Once both counters have caught up, no worker touches its digest again, so this thread may
    // finish the two contexts. No Append may follow.
    if (auto err = WaitForWorkers([this] { return Slowest() == filled_; })) return err;
    *md5_hex = FinishHex(md5_.get());
    *sha256_hex = FinishHex(sha256_.get());
    return {};
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;  // set when published
  };

  static void Wake(std::atomic<std::uint32_t>& word) {
    // The changed number is what prevents a lost wake-up: a thread that read the old value before
    // this point does not go to sleep in wait().
    word.fetch_add(1, std::memory_order_release);
    word.notify_all();
  }

  std::uint64_t Slowest() const {
    // A slot is free, and a digest complete, only when both workers have passed it; hence the
    // smaller count.
    return std::min(written_.load(std::memory_order_acquire), hashed_.load(std::memory_order_acquire));
  }

  base::Error WaitForWorkers(const std::function<bool()>& ready) {
    for (;;) {
      // Read before the conditions are tested. A worker that makes progress between the test and
      // the wait changes the word, so the wait returns at once.
      const std::uint32_t seen = wake_producer_.load(std::memory_order_acquire);
      // Tested before `ready`, because a failed writer stops counting and the condition might
      // never come true. The acquire also makes `error_` visible.
      if (failed_.load(std::memory_order_acquire)) return error_;
      if (ready()) return {};
      wake_producer_.wait(seen, std::memory_order_acquire);
    }
  }

  void Publish() {
    // The size must be stored before the release on `published_`, which is what lets the workers
    // see the block's size and contents.
    ring_[filled_ % kBlocks].size = current_size_;
    current_size_ = 0;
    ++filled_;
    published_.store(filled_, std::memory_order_release);
    Wake(wake_workers_);
  }

  // Runs `work` on every published block in order, counting in `done`.
  void Consume(std::atomic<std::uint64_t>& done, const std::function<base::Error(const Block&)>& work) {
    for (std::uint64_t next = 0;;) {
      // As in WaitForWorkers, the word is read before the tests so that a block published in
      // between is not slept through.
      const std::uint32_t seen = wake_workers_.load(std::memory_order_acquire);
      if (next < published_.load(std::memory_order_acquire)) {
        if (base::Error err = work(ring_[next % kBlocks])) {
          // The error goes in before the flag that announces it. The failed block is not counted
          // and the worker ends, so the producer has to learn of it through `failed_`.
          error_ = std::move(err);
          failed_.store(true, std::memory_order_release);
          Wake(wake_producer_);
          return;
        }
        // Stored after the work is done: finishing block 0 stores 1, which tells the producer that
        // slot 0 may be reused.
        done.store(++next, std::memory_order_release);
        Wake(wake_producer_);
        continue;
      }
      if (closing_.load(std::memory_order_acquire)) return;
      wake_workers_.wait(seen, std::memory_order_acquire);
    }
  }

  base::Error WriteAndHash(const Block& block) {
    for (std::size_t off = 0; off < block.size;) {
      // write() may take fewer bytes than asked for, so the loop goes on from `off` until the
      // block is complete.
      ssize_t n = ::write(fd_, block.data.get() + off, block.size - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::PathError("write", file_, errno);
      }
      off += static_cast<std::size_t>(n);
    }
    EVP_DigestUpdate(sha256_.get(), block.data.get(), block.size);
    StartWriteback(block.size);
    return {};
  }

  // Hands every whole stretch of kWritebackStep written bytes to the disk
  // at once, so that the sync before close waits only for the last stretch
  // instead of the whole archive. Only a hint: what fails here fails the
  // sync too, which reports it.
  void StartWriteback(std::size_t n) {
    written_bytes_ += n;
    // Full blocks of 256 KiB reach 8 MiB at every 32nd block; the range then starts where the
    // previous one ended.
    if (written_bytes_ - writeback_from_ < kWritebackStep) return;
    ::sync_file_range(fd_, static_cast<off_t>(writeback_from_), static_cast<off_t>(written_bytes_ - writeback_from_),
                      SYNC_FILE_RANGE_WRITE);
    writeback_from_ = written_bytes_;
  }

  int fd_;
  fs::path file_;
  Md md5_;
  Md sha256_;
  std::vector<Block> ring_;
  // The producer's own: the block being filled and how many it published.
  std::size_t current_size_ = 0;
  std::uint64_t filled_ = 0;
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> written_{0};  // blocks written and through SHA-256
  std::atomic<std::uint64_t> hashed_{0};   // blocks through MD5
  std::atomic<std::uint32_t> wake_workers_{0};
  std::atomic<std::uint32_t> wake_producer_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> failed_{false};
  base::Error error_;                 // only the writer fails, once, before `failed_`
  std::uint64_t written_bytes_ = 0;   // the writer's own
  std::uint64_t writeback_from_ = 0;  // the writer's own
  std::thread writer_;
  std::thread hasher_;
};

}  // namespace

// The downloaded archive's flush to stable storage and its close. The flush
// waits for the disk to take what the page cache still holds of the
// archive, while the extraction only reads that cache: it runs on a thread
// of its own, beside the extraction, and its errors come first, as if the
// extraction had waited for it.
class KernelInstaller::ArchiveFlush {
 public:
  ArchiveFlush() = default;
  ArchiveFlush(const ArchiveFlush&) = delete;
  ArchiveFlush& operator=(const ArchiveFlush&) = delete;
  // Joins on early returns too, so the thread cannot outlive the members it uses.
  ~ArchiveFlush() { (void)Wait(); }

  void Start(base::UniqueFd fd, fs::path file) {
    // Descriptor and path must be in place before the thread starts, since SyncAndClose reads
    // both.
    fd_ = std::move(fd);
    file_ = std::move(file);
    try {
      thread_ = std::thread([this] { error_ = SyncAndClose(); });
    } catch (const std::system_error&) {
      // No thread to spare: the flush is done here.
      error_ = SyncAndClose();
    }
  }

  base::Error Wait() {
    // The join makes the thread's write to `error_` visible. A second call finds nothing to join
    // and returns the same result; without a Start the error is empty.
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  base::Error SyncAndClose() {
    if (::fsync(fd_.get()) != 0) return base::PathError("sync", file_, errno);
    // release() gives up ownership first, so that the descriptor is not closed twice, while the
    // result of close() can still be reported.
    if (::close(fd_.release()) != 0) return base::PathError("close", file_, errno);
    return {};
  }

  base::UniqueFd fd_;
  fs::path file_;
  base::Error error_;
  std::thread thread_;
};

// The head handler opens the file and starts the sink, the body handler feeds it, and the checks
// after Do compare length and digests. The flush starts only when all of them have passed, so on
// success the caller must still call flush.Wait().
base::Error KernelInstaller::Download(const base::CancelToken& ctx, const HttpClient& client, const fs::path& file,
                                      const std::function<void(std::int64_t, std::int64_t)>& on_progress,
                                      const std::function<void()>& on_verify, const LarkspireDownload& row,
                                      ArchiveFlush& flush) {
  if (auto err = kf::ValidateLarkspireArchiveDigests(row)) return err;
  // Declared before the sink, so on an early return the sink is destroyed first and its writer has
  // ended before the descriptor closes.
  base::UniqueFd fd;
  std::optional<ArchiveSink> sink;
  std::int64_t received = 0;
  auto on_head = [&](const HttpResponse& r) -> base::Error {
    if (r.status != 200) return base::Errorf("下载 Larkspire 内核：HTTP %d", r.status);
    if (r.content_length > kf::kMaxArchiveSize) return base::Error::New("Larkspire 安装包超过允许大小");
    // An undeclared length (-1) is let through; the count of received bytes decides then.
    if (row.size < 1 || row.size > kf::kMaxArchiveSize || (r.content_length >= 0 && r.content_length != row.size)) {
      return SizeMismatch();
    }
    // O_EXCL and O_NOFOLLOW insist on creating the file, so nothing already present under that
    // name is written to.
    fd.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return base::PathError("open", file, errno);
    sink.emplace(fd.get(), file);
    on_progress(0, row.size);
    return {};
  };
  auto on_body = [&](std::string_view chunk) -> base::Error {
    received += static_cast<std::int64_t>(chunk.size());
    // Checked before the append, so excess bytes never reach the file: with a size of 1000 and 900
    // received, a chunk of 200 is refused as a whole.
    if (received > row.size || !sink) return SizeMismatch();
    if (auto err = sink->Append(chunk)) return err;
    on_progress(received, row.size);
    return {};
  };
  auto response = client.Do(ctx, ArchiveRequest("GET", row), on_head, on_body);
  if (!response) {
    bool in_body = false;
    if (IsTransferFailure(response.error(), &in_body)) {
      return base::Errorf(in_body ? "读取 Larkspire 下载内容：%w" : "下载 Larkspire 内核：%w", response.error());
    }
    return response.error();
  }
  // Catches a body that ended early, which the test for excess in the handler cannot see.
  if (received != row.size || !sink) return SizeMismatch();
  std::string md5, sha256;
  if (auto err = sink->Finish(&md5, &sha256)) return err;
  on_verify();
  if (!base::EqualFold(md5, row.md5)) return base::Error::New("Larkspire 安装包 MD5 完整性校验失败");
  // The row's SHA-256 is optional and checked when present; the MD5 above must match in every
  // case.
  if (!row.sha256.empty() && !base::EqualFold(sha256, row.sha256)) {
    return base::Error::New("Larkspire 安装包 SHA256 完整性校验失败");
  }
  // The sink still knows the descriptor's number, but Finish has waited for its last write, so the
  // file may be synced and closed elsewhere.
  flush.Start(std::move(fd), file);
  return {};
}

// Leaves a complete kernel in the staging directory and does not touch the target. `staging` is
// set as soon as the directory exists, so the caller's cleanup also covers a failure halfway.
base::Result<KernelInstaller::Prepared> KernelInstaller::Prepare(const base::CancelToken& ctx, const fs::path& root,
                                                                 const InstallProgressFunc& progress,
                                                                 const HttpClient& client, LarkspireDownload row,
                                                                 fs::path& staging) {
  if (auto err = kf::ValidateLarkspireArchiveDigests(row)) return base::Fail(err);
  if (!kf::ValidLarkspireReleaseDate(row.release_date)) {
    return base::Fail(base::Error::New("内核下载的发布批次日期无效"));
  }
  WRENMOOR_ASSIGN_OR_RETURN(auto sized, ResolveArchiveSize(ctx, client, row));
  row = std::move(sized);
  // Made inside the installation root, next to the target, so that the later rename moves a
  // directory within one parent tree and copies no data.
  WRENMOOR_ASSIGN_OR_RETURN(auto dir, MakeTempDir(root, ".chrome_" + row.version + ".install-"));
  staging = dir;

  // One state serves every phase: the callbacks change their own fields, so the download totals
  // remain in the reports on extraction and installation.
  LarkspireInstallProgress state{"downloading", 0, row.size, 0, 0};
  auto report = [&] {
    if (progress) progress(state);
  };
  auto on_download = [&](std::int64_t received, std::int64_t total) {
    state.received = received;
    state.total = total;
    report();
  };
  auto on_verify = [&] {
    state.phase = "verifying";
    report();
  };
  ArchiveFlush flush;
  if (auto err = Download(ctx, client, staging / "download.zip", on_download, on_verify, row, flush)) {
    return base::Fail(err);
  }
  const fs::path unpacked = staging / "unpacked";
  auto on_extract = [&](std::int64_t done, std::int64_t total) {
    state.phase = "extracting";
    state.extract_received = done;
    state.extract_total = total;
    report();
  };
  // Runs while the flush may still be going on. Its result is held back until Wait() has returned,
  // because a flush error takes precedence.
  const base::Error extracted = ExtractLarkspireKernelWithProgress(ctx, staging / "download.zip", unpacked, on_extract);
  if (auto err = flush.Wait()) return base::Fail(err);
  if (extracted) return base::Fail(base::Errorf("解压 Larkspire 内核：%w", extracted));
  state.phase = "installing";
  report();
  WRENMOOR_ASSIGN_OR_RETURN(auto bundle, LarkspireInstallBundle(unpacked, row.platform));
  // The order matters: links are checked before anything in the bundle is changed, and modes are
  // repaired before the full-version step, which runs the executable.
  if (auto err = kf::ValidateLarkspireInstallLinks(bundle.dir)) return base::Fail(err);
  if (auto err = RepairLarkspireExecutableModes(bundle.dir, bundle.executable, row.platform)) return base::Fail(err);
  if (auto err = kf::WriteLarkspireKernelRevision(bundle.dir, row)) return base::Fail(err);
  if (auto err = WriteLarkspireKernelFullVersion(bundle.dir, bundle.executable, row.version)) return base::Fail(err);
  return Prepared{bundle.dir, bundle.executable};
}

namespace {

// Removes the staging directory when the attempt ends. The last close of
// the downloaded archive frees its blocks, which on a disk that discards
// freed blocks takes a good part of a second per GiB: the archive is held
// open across the removal and closed on a thread of its own, so that the
// attempt does not wait for the disk to take back the space.
struct StagingCleanup {
  // Filled in by Prepare through a reference; while it is empty there is nothing to remove.
  fs::path path;
  ~StagingCleanup() {
    if (path.empty()) return;
    // Opened before the removal, since the name is gone afterwards. If no archive was downloaded
    // the open fails and the directory is simply removed.
    base::UniqueFd archive(::open((path / "download.zip").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!archive.valid()) return;
    try {
      std::thread([fd = std::move(archive)]() mutable { fd.reset(); }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the archive is closed here.
    }
  }
};

}  // namespace

base::Result<fs::path> KernelInstaller::Install(const base::CancelToken& ctx, const fs::path& root,
                                                const InstallProgressFunc& progress,
                                                const LarkspireDownload& requested) {
  WRENMOOR_ASSIGN_OR_RETURN(auto row, SelectCatalogDownload(ctx, requested));
  const HttpClient client = catalog_.MakeClient(kKernelDownloadTimeout, kf::IsArchivePath);
  WRENMOOR_ASSIGN_OR_RETURN(auto target, InstallTarget(ctx, root, row.version));
  // Taken before the look at the target, so two attempts in this process cannot both find it
  // missing. It outlives `cleanup`, so the staging directory is gone before the target is
  // released.
  WRENMOOR_ASSIGN_OR_RETURN(auto registration, InstallRegistration::Acquire(target.dir));
  const base::Error exists = base::Error::New("Larkspire 内核已存在，不覆盖");
  // Lstat also finds a dangling symlink, which counts as an existing kernel. Apart from success,
  // only "not found" lets the installation go on.
  if (auto st = kf::Lstat(target.dir); st) {
    return base::Fail(exists);
  } else if (!st.error().Is(base::ErrNotExist)) {
    return base::Fail(st.error());
  }
  StagingCleanup cleanup;
  WRENMOOR_ASSIGN_OR_RETURN(auto prepared, Prepare(ctx, target.root, progress, client, row, cleanup.path));
  if (auto err = ctx.Err()) return base::Fail(err);
  // The target may have appeared since the first look, for instance through another process; the
  // rename refuses it and the same message is returned.
  if (auto err = Rename(prepared.bundle, target.dir)) {
    if (err.Is(base::ErrExist)) return base::Fail(exists);
    return base::Fail(base::Errorf("安装内核到目标目录：%w", err));
  }
  return target.dir / prepared.executable;
}

base::Result<fs::path> KernelInstaller::Update(const base::CancelToken& ctx, const fs::path& root,
                                               const InstallProgressFunc& progress, const KernelGuard& guard,
                                               const LarkspireDownload& requested) {
  WRENMOOR_ASSIGN_OR_RETURN(auto row, SelectCatalogDownload(ctx, requested));
  if (!row.from_remote) return base::Fail(base::Error::New("离线内核目录不能用于更新已安装的内核"));
  const HttpClient client = catalog_.MakeClient(kKernelDownloadTimeout, kf::IsArchivePath);
  WRENMOOR_ASSIGN_OR_RETURN(auto target, InstallTarget(ctx, root, row.version));
  WRENMOOR_ASSIGN_OR_RETURN(auto registration, InstallRegistration::Acquire(target.dir));
  // Remembered so that Replace can tell, after the long download, whether the directory is still
  // the same one.
  WRENMOOR_ASSIGN_OR_RETURN(auto before, kf::Lstat(target.dir));
  if (!S_ISDIR(before.st_mode)) return base::Fail(base::Error::New("更新目标内核必须是普通目录"));
  auto record = kf::ReadLarkspireKernelRevision(target.root, row.version);
  if (!record) return base::Fail(record.error());
  // An equal date passes, so the same batch can be installed again; a kernel without a record is
  // not held back.
  if (*record && row.release_date < (*record)->release_date) {
    return base::Fail(base::Error::New("已安装的 Larkspire 内核批次较新，不能降级"));
  }
  StagingCleanup cleanup;
  WRENMOOR_ASSIGN_OR_RETURN(auto prepared, Prepare(ctx, target.root, progress, client, row, cleanup.path));
  if (auto err = ctx.Err()) return base::Fail(err);
  ReleaseFunc release;
  // The guard is taken after download and extraction, so it is held for the replacement alone and
  // not for the whole transfer.
  if (guard) {
    auto held = guard();
    if (!held) return base::Fail(held.error());
    // Refused before anything is moved, because a guard without a release function could not be
    // given back.
    if (!*held) return base::Fail(base::Error::New("Larkspire 更新保护锁没有释放函数"));
    release = std::move(*held);
  }
  // Declared after `cleanup` and thus destroyed before it: the guard is released first and the
  // staging directory removed afterwards.
  struct Releaser {
    ReleaseFunc& f;
    ~Releaser() {
      if (f) f();
    }
  } releaser{release};
  // Taking the guard may have lasted a while. This is the last look at the token; the replacement
  // itself runs to its end.
  if (auto err = ctx.Err()) return base::Fail(err);
  if (auto err = Replace(prepared.bundle, target.dir, before)) return base::Fail(err);
  return target.dir / prepared.executable;
}

// Swaps by two renames, old kernel aside and new one in, so the target is briefly missing between
// them. Any failure before the first rename leaves the old kernel untouched.
base::Error KernelInstaller::Replace(const fs::path& bundle, const fs::path& target, const struct stat& before) {
  auto now = kf::Lstat(target);
  if (!now) return now.error();
  if (!S_ISDIR(now->st_mode) || !kf::SameFile(*now, before)) {
    return base::Error::New("Larkspire 更新期间原内核目录发生变化");
  }
  // mkdtemp serves to find an unused name beside the target. The empty directory is removed again,
  // because the rename that follows refuses an existing destination.
  auto reserved = MakeTempDir(target.parent_path(), "." + target.filename().string() + ".rollback-");
  if (!reserved) return reserved.error();
  const fs::path rollback = *reserved;
  if (::rmdir(rollback.c_str()) != 0) return base::PathError("remove", rollback, errno);
  if (auto err = Rename(target, rollback)) return base::Errorf("备份原 Larkspire 内核：%w", err);
  if (auto err = Rename(bundle, target)) {
    // If the old kernel cannot be moved back, both errors are returned together with the path
    // where it still lies, and that directory is not deleted.
    if (auto back = Rename(rollback, target)) {
      return base::Join({base::Errorf("替换 Larkspire 内核：%w", err),
                         base::Errorf("回滚失败，原内核保留于 %q：%w", rollback.string(), back)});
    }
    return base::Errorf("替换 Larkspire 内核失败，已恢复原内核：%w", err);
  }
  // The new kernel is in place by now, so a failure to delete the old one is logged and the update
  // still succeeds.
  std::error_code ec;
  fs::remove_all(rollback, ec);
  if (ec) {
    base::log::Warn(
        "Larkspire 内核更新已完成，原内核备份清理失败",
        {{"backup", rollback.string()}, {"error", base::PathError("remove", rollback, ec.value()).message()}});
  }
  return {};
}

}  // namespace wrenmoor::browser
