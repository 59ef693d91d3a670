#include "services/runtime_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/cleanup.h"
#include "base/files.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/cache.h"
#include "db/db.h"
#include "db/display_numbers.h"
#include "db/profile.h"
#include "db/sqlite.h"
#include "jsonutil/json.h"
#include "services/browser_service.h"

namespace wrenmoor::services {
namespace fs = std::filesystem;

const base::Error ErrLarkspireRecordExtraData = base::Error::New("Larkspire 环境记录包含额外数据");

namespace {

// Built on first use, so it does not depend on the order in which globals of different source
// files are initialised.
const base::Error& ErrCorruptRuntimeRecord() {
  static const base::Error err = base::Error::New("Larkspire 本地环境记录损坏，请恢复环境记录后重试");
  return err;
}

const base::Error& ErrForeignDirectory() {
  static const base::Error err = base::Error::New("Larkspire 目标目录不属于当前环境，已停止创建以免覆盖已有数据");
  return err;
}

const base::Error& ErrTargetAppeared() {
  static const base::Error err = base::Error::New("Larkspire 目标目录已存在，未覆盖已有数据");
  return err;
}

// For the id "p" the key is "larkspire_runtime:p"; LarkspireRuntimeUserIDs finds the rows by the
// same prefix.
std::string RuntimeKey(std::string_view profile_id) {
  return std::string(kLarkspireRuntimeKeyPrefix) + std::string(profile_id);
}

// The marker file of a directory, read without following links and never
// past the marker's size limit; a FIFO or device under its name is refused
// without blocking.
base::Result<std::string> ReadMarker(const fs::path& dir) {
  WRENMOOR_ASSIGN_OR_RETURN(auto fd, base::OpenBeneath(dir, db::kRuntimeMarkerFileName, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", dir / db::kRuntimeMarkerFileName, errno));
  // The type is checked on the open descriptor, so the file examined is the one read below, even
  // if the name is given to another file meanwhile.
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error::New("runtime marker is not a regular file"));
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", dir / db::kRuntimeMarkerFileName, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so a file of exactly the limit passes and a larger one is dropped
    // at most one buffer past it.
    if (data.size() > db::kMaxRuntimeMarkerSize) return base::Fail(base::Error::New("runtime marker is too large"));
  }
  return data;
}

// Creates the marker in `dir` and returns once the file and its directory entry are both synced.
// PrepareLarkspireRuntimeDirectory relies on this order: the directory gets its final name only
// when its marker is complete on disk.
base::Error WriteMarker(const fs::path& dir, const LarkspireRuntimeRecord& record) {
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd.valid()) return base::PathError("open", dir, errno);
  const fs::path path = dir / db::kRuntimeMarkerFileName;
  // Opened relative to dir_fd, so the file lands in the directory that is synced below. O_EXCL
  // makes an existing marker an error instead of something to overwrite.
  base::UniqueFd fd(::openat(dir_fd.get(), db::kRuntimeMarkerFileName.data(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::PathError("create", path, errno);
  // The umask can take bits away from the mode passed to openat; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return base::PathError("chmod", path, errno);
  const std::string data = db::EncodeRuntimeMarker(record);
  std::string_view rest(data);
  // write may accept fewer bytes than offered, so the written part is cut off the front until
  // nothing is left. An interrupted call is repeated with the same rest.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return base::PathError("sync", path, errno);
  if (::fsync(dir_fd.get()) != 0) return base::PathError("sync", dir, errno);
  return {};
}

// A new, empty staging directory in `parent`, made exclusively.
base::Result<fs::path> MakeStagingDirectory(const fs::path& parent) {
  // Made beside the target because a rename cannot cross file systems. A name already taken is
  // retried with a new random one, up to 16 tries (attempt 0 to 15); other errors end the loop at
  // once.
  for (int attempt = 0;; ++attempt) {
    fs::path staging = parent / (std::string(kLarkspireSetupPrefix) + base::RandomHex(8));
    if (::mkdir(staging.c_str(), 0700) == 0) return staging;
    if (errno != EEXIST || attempt >= 15) return base::Fail(base::PathError("mkdir", staging, errno));
  }
}

// Removes the staging directory on the way out unless it was moved.
class StagingCleanup {
 public:
  explicit StagingCleanup(fs::path path) : path_(std::move(path)) {}
  ~StagingCleanup() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload reports failure without throwing a file-system error out of the
    // destructor; what could not be removed stays behind.
    fs::remove_all(path_, ec);
  }
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  // An empty path tells the destructor that there is nothing to remove.
  void Moved() { path_.clear(); }

 private:
  fs::path path_;
};

// True when the directory has no entries. A link in its place fails the open instead of being
// followed.
base::Result<bool> DirectoryEmpty(const fs::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", dir, errno));
  WRENMOOR_ASSIGN_OR_RETURN(bool any, base::DirHasEntries(fd.get(), dir, "readdir"));
  return !any;
}

// Creates `dir` with its ancestors when missing and requires a real directory.
base::Error EnsureLarkspireDirectory(const fs::path& dir) {
  base::Error checked = CheckLarkspireDirectory(dir);
  // Success and errors other than "missing" are returned as they are, so a file or link under this
  // name is reported and not built over.
  if (!checked.Is(base::ErrNotExist)) return checked;
  if (auto err = base::MakeDirs(dir, 0700)) return err;
  // Checked again because another process may have put something else under the name in the
  // meantime.
  return CheckLarkspireDirectory(dir);
}

}  // namespace

// Appending an absolute path with operator/ discards what stands before it, so the id has to be
// validated first, as LocalLarkspireProfile does.
std::string LarkspireProfileDirectory(std::string_view data_dir, std::string_view profile_id) {
  return base::CleanSlashPath((fs::path(data_dir) / "profiles" / fs::path(profile_id)).string());
}

bool ValidLarkspireUserID(std::string_view user_id) { return db::ParseUserNumber(user_id).has_value(); }

// `record` is assigned only on success. On failure the bytes are parsed a second time as plain
// JSON, just to choose the error that describes them best.
base::Error DecodeLarkspireRuntimeRecord(std::string_view bytes, LarkspireRuntimeRecord& record) {
  auto decoded = db::DecodeRuntimeMarker(bytes);
  if (decoded) {
    record = std::move(*decoded);
    return {};
  }
  if (decoded.error() == db::MarkerDecodeError::kExtraData) {
    auto first = jsonutil::ParseLeading(bytes);
    if (first.has_value()) {
      // What follows the first value decides the error: a second JSON value gives
      // ErrLarkspireRecordExtraData, while text such as the x in `{"profile_id":"p"} x` gives the
      // parser's own error.
      auto second = jsonutil::ParseLeading(base::TrimSpace(first->rest));
      if (!second.has_value()) return second.error();
    }
    return ErrLarkspireRecordExtraData;
  }
  // Text that is not JSON gets the parse error. Well-formed JSON that still did not decode, such
  // as `{"ready":"yes"}`, falls through to the message about members.
  if (auto parsed = jsonutil::ParseLeading(bytes); !parsed.has_value()) return parsed.error();
  return base::Error::New("runtime record has unknown or mistyped members");
}

base::Result<std::set<std::string>> LarkspireRuntimeUserIDs(db::Conn& tx) {
  // The colon keeps out keys such as larkspire_runtime_counter_v2, which have an underscore in
  // that place.
  auto rows = tx.Query(R"sql(SELECT value FROM settings WHERE key LIKE 'larkspire_runtime:%')sql");
  if (!rows) return base::Fail(rows.error());
  std::set<std::string> used;
  for (;;) {
    auto more = rows->Step();
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    auto fields = db::DecodeRuntimeIdentity(rows->Text(0));
    // One unreadable row fails the whole query: its number is unknown, so it could be the very one
    // about to be handed out.
    if (!fields || !ValidLarkspireUserID(fields->user_id)) {
      return base::Fail(base::Error::New("已有 Larkspire 本地用户序号记录损坏"));
    }
    used.insert(std::move(fields->user_id));
  }
  return used;
}

base::Error CheckLarkspireDirectory(const fs::path& path) {
  struct stat st {};
  // A missing path keeps its errno in the returned error; EnsureLarkspireDirectory depends on that
  // to tell "create it" from "refuse it".
  if (::lstat(path.c_str(), &st) != 0) return base::PathError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("环境路径必须是实际目录");
  return {};
}

bool SameLarkspireRuntimeDirectory(std::string_view a, std::string_view b) {
  // The comparison by text comes first so that two spellings of a directory that does not exist
  // yet still match.
  if (base::CleanSlashPath(a) == base::CleanSlashPath(b)) return true;
  struct stat sa {
  }, sb{};
  // stat follows links, so a link and its target count as the same directory. If either path
  // cannot be examined, the answer is no.
  if (::stat(std::string(a).c_str(), &sa) != 0 || ::stat(std::string(b).c_str(), &sb) != 0) return false;
  return S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

base::Error ValidateLarkspireRuntimeDirectory(const LarkspireRuntimeRecord& record) {
  const fs::path dir(record.profile_dir);
  if (auto err = CheckLarkspireDirectory(dir))
    return base::Errorf("Larkspire 本地环境目录不可用，未重建空环境：%w", err);
  auto text = ReadMarker(dir);
  // A missing, oversized or unreadable marker counts the same as a foreign one: nothing shows that
  // the directory belongs to this profile.
  if (!text.has_value()) return ErrForeignDirectory();
  LarkspireRuntimeRecord marker;
  if (DecodeLarkspireRuntimeRecord(*text, marker)) return ErrForeignDirectory();
  // The marker's own ready flag is required, but record.ready is not looked at. That lets a row
  // still marked not ready accept a directory whose setup got as far as the rename.
  if (marker.profile_id != record.profile_id ||
      !SameLarkspireRuntimeDirectory(marker.profile_dir, record.profile_dir) || marker.user_id != record.user_id ||
      !marker.ready) {
    return ErrForeignDirectory();
  }
  return {};
}

// A directory that is missing is created whatever record.ready says. LocalLarkspireProfile sends
// ready records to ValidateLarkspireRuntimeDirectory instead, so that a lost directory is reported
// and not replaced by an empty one.
base::Error PrepareLarkspireRuntimeDirectory(const LarkspireRuntimeRecord& record, const RuntimeDirectoryHooks& hooks) {
  const fs::path dir(record.profile_dir);
  struct stat st {};
  // lstat also succeeds for a dangling link, which is then refused as not being a directory.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (record.ready) return ValidateLarkspireRuntimeDirectory(record);
    if (auto err = CheckLarkspireDirectory(dir)) return err;
    auto empty = DirectoryEmpty(dir);
    if (!empty.has_value()) return base::Errorf("检查未初始化的 Larkspire 环境目录：%w", empty.error());
    // Content is accepted only with a matching marker, as left by a setup that ended after its
    // rename but before the row was marked ready.
    if (!*empty) return ValidateLarkspireRuntimeDirectory(record);
    // rmdir refuses a directory with entries, so a file that arrives after the check above makes
    // this fail and is not lost.
    if (::rmdir(dir.c_str()) != 0) {
      return base::Errorf("准备未初始化的 Larkspire 环境目录：%w", base::PathError("remove", dir, errno));
    }
  } else if (errno != ENOENT) {
    return base::PathError("lstat", dir, errno);
  }

  const fs::path parent = dir.parent_path();
  if (auto err = EnsureLarkspireDirectory(parent)) return err;
  WRENMOOR_ASSIGN_OR_RETURN(auto staging, MakeStagingDirectory(parent));
  // From here until Moved(), every return removes the staging directory.
  StagingCleanup cleanup(staging);
  LarkspireRuntimeRecord marker = record;
  // The marker says ready from the start because it becomes visible under the profile's path only
  // through the rename; the settings row follows later.
  marker.ready = true;
  if (auto err = WriteMarker(staging, marker)) return err;
  if (hooks.before_rename) hooks.before_rename();

  if (::lstat(dir.c_str(), &st) == 0) return ErrTargetAppeared();
  if (errno != ENOENT) return base::PathError("lstat", dir, errno);
  // Covers the gap between the lstat above and the rename: a target that appears in that time
  // makes the call fail and is not replaced.
  if (auto err = base::RenameNoReplace(staging, dir)) {
    const auto* detail = err.As<base::ErrnoDetail>();
    if (err.Is(base::ErrExist) || (detail != nullptr && detail->errnum == ENOTEMPTY)) return ErrTargetAppeared();
    return base::Errorf("创建 Larkspire 环境目录：%w", err);
  }
  cleanup.Moved();
  // Syncing the parent makes the new name durable. The outcome is not reported, since the
  // directory is already in place.
  base::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.valid()) ::fsync(parent_fd.get());
  return {};
}

// An absent or empty row gives nullopt, which leads the caller to reserve. A row that is present
// but does not fit the profile, directory or number rules is an error, so it is not replaced by a
// new reservation.
base::Result<std::optional<LarkspireRuntimeRecord>> BrowserService::LoadLarkspireRuntime(
    std::string_view profile_id, std::string_view expected_dir) {
  auto value = database_.GetSetting(RuntimeKey(profile_id));
  if (!value.has_value()) return base::Fail(value.error());
  if (value->empty()) return std::optional<LarkspireRuntimeRecord>();
  LarkspireRuntimeRecord record;
  if (DecodeLarkspireRuntimeRecord(*value, record) || record.profile_id != profile_id ||
      !SameLarkspireRuntimeDirectory(record.profile_dir, expected_dir) || !ValidLarkspireUserID(record.user_id)) {
    return base::Fail(ErrCorruptRuntimeRecord());
  }
  return std::optional<LarkspireRuntimeRecord>(std::move(record));
}

base::Result<LarkspireRuntimeRecord> BrowserService::ReserveLarkspireRuntime(std::string_view profile_dir,
                                                                             std::string_view user_id,
                                                                             std::string_view profile_id, bool ready) {
  return database_.InImmediateTx([&](db::Tx& tx) -> base::Result<LarkspireRuntimeRecord> {
    db::Conn& conn = tx.conn();
    // The first statement writes, so the checks below run under the write
    // lock and two instances cannot both find the record absent.
    if (auto err = conn.Exec(R"sql(INSERT INTO settings (key, value) VALUES (?, '0') ON CONFLICT(key) DO NOTHING)sql",
                             db::kProfileSequenceCounterKey)) {
      return base::Fail(err);
    }
    const std::string key = RuntimeKey(profile_id);
    auto existing = conn.QueryText(R"sql(SELECT value FROM settings WHERE key = ?)sql", key);
    if (!existing) return base::Fail(existing.error());
    if (*existing) return base::Fail(base::Error::New("Larkspire 环境正在由其他实例创建，请稍后重试"));
    WRENMOOR_ASSIGN_OR_RETURN(auto used, LarkspireRuntimeUserIDs(conn));

    std::string number(user_id);
    auto display =
        conn.QueryInt64(R"sql(SELECT display_id FROM profile_display_ids WHERE profile_id = ?)sql", profile_id);
    if (!display) return base::Fail(display.error());
    // The profile's display number takes precedence. With display number 12, an empty user_id
    // becomes "12", while a user_id of "7" is refused.
    if (*display) {
      const std::string assigned = std::to_string(**display);
      if (!number.empty() && number != assigned) {
        return base::Fail(base::Error::New("Larkspire 用户序号与环境真实序号不一致"));
      }
      number = assigned;
    }
    if (number.empty()) {
      WRENMOOR_ASSIGN_OR_RETURN(auto next, db::NextProfileSequence(conn));
      number = std::to_string(next);
    }
    // Compared as text, which works because the numbers in `used` passed ValidLarkspireUserID and
    // so have one spelling each.
    if (used.contains(number)) {
      return base::Fail(base::Error::New("Larkspire 用户序号与另一环境冲突，已停止创建以保护登录数据"));
    }
    // Runtime records and display numbers are separate tables of claims; a number free in the
    // first may still be another profile's display number.
    auto owner = conn.QueryText(R"sql(SELECT profile_id FROM profile_display_ids WHERE display_id = ?)sql",
                                db::ParseDecimalInt64(number).value_or(0));
    if (!owner) return base::Fail(owner.error());
    if (*owner && **owner != profile_id) return base::Fail(base::Error::New("Larkspire 用户序号已分配给另一环境"));

    LarkspireRuntimeRecord record{.profile_id = std::string(profile_id),
                                  .profile_dir = std::string(profile_dir),
                                  .user_id = number,
                                  .ready = ready};
    // A plain INSERT is enough: the row was found absent under the same write lock.
    if (auto err = conn.Exec(R"sql(INSERT INTO settings (key, value) VALUES (?, ?))sql", key,
                             db::EncodeRuntimeMarker(record))) {
      return base::Fail(err);
    }
    return record;
  });
}

namespace {

// The profiles whose directory this process is setting up: a second setup
// of one profile waits for the first (the file lock only keeps other
// processes out, refusing at once), while other profiles go side by side.
class ProfileSetups {
 public:
  void Lock(const std::string& id) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_.contains(id); });
    held_.insert(id);
  }
  void Unlock(const std::string& id) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(id);
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string, std::less<>> held_;
};

}  // namespace

base::Result<LarkspireProfileLocation> BrowserService::LocalLarkspireProfile(const db::Profile* profile) {
  if (profile == nullptr || !ValidLarkspireProfileID(profile->id)) {
    return base::Fail(base::Error::New("无效的 Larkspire 环境 ID"));
  }
  static ProfileSetups setups;
  setups.Lock(profile->id);
  base::Cleanups unlock;
  unlock.Add([&] { setups.Unlock(profile->id); });
  const std::string profile_dir = LarkspireProfileDirectory(data_dir_, profile->id);
  const fs::path profiles = fs::path(profile_dir).parent_path();
  if (auto err = EnsureLarkspireDirectory(profiles)) return base::Fail(err);
  auto lock = browser::LockLarkspireRuntimeSetup(profiles / ("." + profile->id + ".setup.lock"));
  if (!lock.has_value()) return base::Fail(base::Errorf("Larkspire 环境正在创建：%w", lock.error()));
  struct Release {
    std::function<void()> release;
    ~Release() { release(); }
  } release{std::move(*lock)};

  WRENMOOR_ASSIGN_OR_RETURN(auto loaded, LoadLarkspireRuntime(profile->id, profile_dir));
  LarkspireRuntimeRecord record;
  if (loaded) {
    record = std::move(*loaded);
  } else {
    WRENMOOR_ASSIGN_OR_RETURN(record, ReserveLarkspireRuntime(profile_dir, "", profile->id, false));
  }
  if (record.ready) {
    if (auto err = ValidateLarkspireRuntimeDirectory(record)) return base::Fail(err);
    return LarkspireProfileLocation{record.profile_dir, record.user_id};
  }
  if (auto err = PrepareLarkspireRuntimeDirectory(record)) return base::Fail(err);
  record.ready = true;
  if (auto err = database_.SetSetting(RuntimeKey(profile->id), db::EncodeRuntimeMarker(record))) {
    return base::Fail(base::Errorf("保存 Larkspire 本地环境记录：%w", err));
  }
  return LarkspireProfileLocation{record.profile_dir, record.user_id};
}

}  // namespace wrenmoor::services
