/*
 * Decides whether a data directory may be converted, then holds its files still while that
 * happens. SourceGuard::Make first runs RefuseRunningBrowsers, which walks "processes" and
 * "profiles", judges the entries one by one and gathers the findings in a BrowsersRunning. It then
 * lists the database, its side files, lock files and process records, and locks each one before
 * hashing it, so a digest describes content already held. Copy and Unchanged reuse those open
 * descriptors and share their file offsets, so each pass over a guarded file starts with a seek.
 * In doubt a browser counts as running: an unparsable lock or record becomes a finding, a vanished
 * one does not.
 */
#include "migrate/guard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/sha256.h"
#include "base/sprintf.h"
#include "base/strconv.h"
#include "jsonutil/fields.h"
#include "jsonutil/json.h"
#include "jsonutil/record.h"

namespace wrenmoor::migrate {

namespace fs = std::filesystem;

void BrowsersRunning::Add(const std::string& profile_id, std::string detail) {
  // An empty id adds no profile but its detail is still kept, and ToError looks only at the
  // details, so a finding that belongs to no known profile still refuses the migration. The linear
  // search keeps the order of discovery.
  if (!profile_id.empty() && std::find(profile_ids.begin(), profile_ids.end(), profile_id) == profile_ids.end()) {
    profile_ids.push_back(profile_id);
  }
  details.push_back(std::move(detail));
}

base::Error BrowsersRunning::ToError() const {
  if (details.empty()) return {};
  std::string joined;
  for (const auto& d : details) {
    if (!joined.empty()) joined += "; ";
    joined += d;
  }
  // The error carries a copy of this object, so it stays valid after the local collector is gone;
  // callers get the ids back with As<BrowsersRunning>().
  return base::Error::Wrapping(ErrBrowsersRunning.message() + ": " + joined, {ErrBrowsersRunning},
                               std::make_shared<BrowsersRunning>(*this));
}

base::Result<bool> ProcessAlive(std::int64_t pid) {
  // kill() gives 0 and negative numbers a meaning of their own (process groups), so kill(0, 0)
  // would succeed for a record without a pid. The upper bound keeps the cast to pid_t from cutting
  // a large value down to some other process's id.
  if (pid < 1 || pid > INT_MAX) return false;
  // Signal 0 delivers nothing and only runs the existence and permission checks. EPERM proves that
  // the process exists under another user.
  if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return base::Fail(base::Error::New(base::ErrnoReason(errno)));
}

namespace {

std::string ReasonOf(const std::error_code& ec) { return ec.message(); }

// host-PID, the PID positive, fitting 32 bits, printed back identically.
bool ParseLockTarget(const std::string& target, std::string& host, std::int64_t& pid) {
  // A target with a separator is a path and not a host-PID pair, even if it ends in a dash and a
  // number, as "/elsewhere/x-1" does.
  if (target.find('/') != std::string::npos || target.find('\\') != std::string::npos) return false;
  // Host names may hold dashes themselves, so the last one separates: "my-host-12" gives host
  // "my-host" and pid 12.
  const auto dash = target.rfind('-');
  // A dash at the front leaves no host. Two dashes in a row, as in "host--5", could be a negative
  // number, so they are rejected instead of being read as host "host-" and pid 5.
  if (dash == std::string::npos || dash == 0 || target[dash - 1] == '-') return false;
  const std::string digits = target.substr(dash + 1);
  auto n = base::ParseInt(digits, 10, 32);
  // Printing the number back rejects spellings the parser may accept but that are not canonical:
  // "007" parses as 7 and prints as "7", which differs.
  if (!n || *n <= 0 || base::FormatInt(*n) != digits) return false;
  host = target.substr(0, dash);
  pid = *n;
  return true;
}

}  // namespace

// The checks run from the link's text outwards: readable, parsable, host known, host equal,
// process alive. A step that cannot be decided returns live = true with the reason, so only a
// foreign host or a process known to be gone yields false.
LockJudgement SingletonLockLive(const std::string& link, const std::string& host, const base::Error& host_error) {
  std::error_code ec;
  // The link is read, not followed: its target is a host-PID text that need not exist as a file. A
  // regular file of this name fails here and so counts as live.
  const fs::path target_path = fs::read_symlink(link, ec);
  if (ec) return {true, base::Sprintf("无法读取浏览器锁 %s: %v", link, ReasonOf(ec))};
  const std::string target = target_path.string();
  std::string lock_host;
  std::int64_t pid = 0;
  if (!ParseLockTarget(target, lock_host, pid)) return {true, base::Sprintf("无法解析浏览器锁 %s: %q", link, target)};
  if (host.empty()) {
    const std::string why = host_error ? host_error.message() : "empty host name";
    return {true, base::Sprintf("无法核验浏览器锁 %s 的主机: %v", link, why)};
  }
  // A pid from another machine says nothing about the processes here, so it must not reach
  // ProcessAlive, where it could match an unrelated local process.
  if (lock_host != host) return {false, base::Sprintf("lock belongs to another host: %q", target)};
  auto alive = ProcessAlive(pid);
  if (!alive) return {true, base::Sprintf("无法核验浏览器锁 %s 的 PID %d: %v", link, pid, alive.error())};
  return {*alive, base::Sprintf("浏览器锁 %s 的 PID %d: alive=%t", link, pid, *alive)};
}

// Works from the path's text below data_dir: the folder name under "profiles", or under
// "processes" a file name that holds a hash. A hash cannot be turned back into an id, so the
// profile folders are hashed until one matches; without a match the file name's stem stands in for
// the id.
std::string ProfileIDForGuardPath(const std::string& data_dir, const std::string& path) {
  std::error_code ec;
  const fs::path from = fs::path(data_dir).lexically_normal();
  const fs::path to = fs::path(path).lexically_normal();
  // A relative and an absolute path have no lexical relation, so no profile can be derived.
  if (from.is_absolute() != to.is_absolute()) return {};
  const fs::path relative = to.lexically_relative(from);
  std::vector<std::string> parts;
  for (const auto& p : relative) parts.push_back(p.string());
  // The two directories themselves, and paths with fewer than two components below data_dir,
  // belong to no profile.
  if (parts.size() < 2) return {};
  if (parts[0] == "profiles") return parts[1];
  if (parts[0] != "processes") return {};
  const std::string& name = parts[1];
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const bool lock = path.ends_with(".lock");
  const bool record = path.ends_with(".json");
  if (!lock && !record) return stem;
  const fs::path profiles = fs::path(data_dir) / "profiles";
  // If "profiles" cannot be opened, ec is set, the loop has nothing to visit and the stem is
  // returned.
  for (const auto& entry : fs::directory_iterator(profiles, ec)) {
    const std::string e = entry.path().filename().string();
    std::vector<std::string> candidates;
    std::string want = stem;
    if (lock) {
      // Lock files are named after the hash of the profile folder's path, not of its id. The path
      // may have been hashed as spelled or with links resolved, so both forms are tried.
      candidates.push_back((profiles / e).string());
      std::error_code resolve_ec;
      const fs::path resolved = fs::canonical(profiles / e, resolve_ec);
      if (!resolve_ec) candidates.push_back(resolved.string());
    } else {
      candidates.push_back(e);
      // A pending record puts the 9 characters ".pending-" before the hash. Only the compared copy
      // is shortened; the fallback below still returns the whole stem.
      if (want.starts_with(".pending-")) want = want.substr(9);
    }
    for (const auto& c : candidates) {
      if (base::Sha256Hex(c) == want) return e;
    }
  }
  return stem;
}

namespace {

// The members of a process record the guard reads.
struct RecordIdentity {
  std::string profile_id;
  std::int64_t pid = 0;
};

constexpr auto JsonFields(jsonutil::Tag<RecordIdentity>) {
  return std::tuple{jsonutil::Field("profile_id", &RecordIdentity::profile_id),
                    jsonutil::Field("pid", &RecordIdentity::pid)};
}

// One entry of a walk. A directory that cannot be listed comes a second
// time, after its own entry, with the failure.
struct WalkedEntry {
  fs::directory_entry entry;
  std::error_code error;
};

// The entry's type without following a link, as the directory listing gave
// it (a status call only where the file system gives none).
fs::file_type ListedType(const fs::directory_entry& entry, std::error_code& ec) {
  // The link test must come first, because is_directory and is_regular_file follow links: a link
  // to a directory would otherwise be listed as a directory and walked into.
  if (entry.is_symlink(ec)) return fs::file_type::symlink;
  if (ec) return fs::file_type::none;
  if (entry.is_directory(ec)) return fs::file_type::directory;
  if (ec) return fs::file_type::none;
  return entry.is_regular_file(ec) ? fs::file_type::regular : fs::file_type::unknown;
}

// Sorts one walked entry into a finding, a logged stale leftover or nothing. The SingletonLock and
// SingletonSocket names count anywhere below both directories, JSON records only under
// "processes".
void JudgeEntry(const std::string& data_dir, const WalkedEntry& walked, bool under_processes, const std::string& host,
                const base::Error& host_error, base::log::Logger& log, BrowsersRunning& found) {
  const fs::directory_entry& entry = walked.entry;
  const std::string path = entry.path().string();
  const std::string name = entry.path().filename().string();
  // Derived only for a finding: for an entry under "processes" it hashes
  // the name of every profile folder.
  const auto id = [&] { return ProfileIDForGuardPath(data_dir, path); };
  std::error_code ec = walked.error;
  // The type as the directory listing gave it (a status call only where the
  // file system gives none).
  const fs::file_status status(ec ? fs::file_type::none : ListedType(entry, ec));
  if (ec) {
    // Browsers and the system may delete files during the walk; an entry that is gone can no
    // longer show a running browser.
    if (ec == std::errc::no_such_file_or_directory) return;
    found.Add(id(), base::Sprintf("无法检查浏览器文件 %s: %v", path, ReasonOf(ec)));
    return;
  }
  if (name == "SingletonLock") {
    auto judged = SingletonLockLive(path, host, host_error);
    if (judged.live) {
      found.Add(id(), judged.detail);
    } else {
      log.Info("ignored stale browser lock", {{"path", path}, {"detail", judged.detail}});
    }
    return;
  }
  if (name == "SingletonSocket") {
    // A socket alone proves nothing, because the lock beside it names the process. If the lock
    // exists, its own entry in the walk is judged, so nothing is added here. lstat is needed
    // because the lock is normally a dangling link, which stat would report as missing.
    const fs::path lock = entry.path().parent_path() / "SingletonLock";
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        log.Info("ignored stale browser socket", {{"path", path}, {"detail", "no SingletonLock"}});
      } else {
        found.Add(id(), base::Sprintf("无法读取浏览器锁 %s: %v", lock.string(), base::ErrnoReason(errno)));
      }
    }
    return;
  }
  if (!under_processes || !name.ends_with(".json")) return;
  // A linked record is refused unread, since its content would come from somewhere outside the
  // walked tree.
  if (fs::is_symlink(status)) {
    found.Add(id(), base::Sprintf("环境进程记录不是普通文件: %s", path));
    return;
  }
  if (fs::is_directory(status)) return;
  auto text = base::ReadFile(entry.path());
  if (!text) {
    if (text.error().Is(base::ErrNotExist)) return;  // gone since the listing
    found.Add(id(), base::Sprintf("无法读取环境进程记录 %s: %v", path, text.error()));
    return;
  }
  auto record = jsonutil::Decode<RecordIdentity>(*text, {.case_insensitive = true});
  base::Error parse_error = record ? base::Error() : record.error();
  std::string profile_id = record ? record->profile_id : "";
  // A record without a pid keeps 0, which ProcessAlive reports as not alive, so it ends up as
  // stale and not as an error.
  const std::int64_t pid = record ? record->pid : 0;
  if (parse_error) {
    found.Add(id(), base::Sprintf("无法解析环境进程记录 %s: %v", path, parse_error));
    return;
  }
  // The record's own id wins; the lookup through the hashed file name is only the fallback for an
  // empty one.
  if (profile_id.empty()) profile_id = id();
  auto alive = ProcessAlive(pid);
  if (!alive) {
    found.Add(profile_id, base::Sprintf("无法核验环境进程记录 %s 的 PID %d: %v", path, pid, alive.error()));
  } else if (*alive) {
    found.Add(profile_id, base::Sprintf("环境进程记录 %s 的 PID %d 仍存活", path, pid));
  } else {
    log.Info("ignored stale browser process record", {{"path", path}, {"profile_id", profile_id}, {"pid", pid}});
  }
}

// Appends the entries of `dir` and, after each directory among them, its
// own entries, every directory's names in sorted order: the lexical order of
// the whole paths, component by component. Links are not followed. Only a
// failure to list the root is an error; a directory below it that cannot be
// listed is appended again with the failure.
base::Error WalkInto(const fs::path& dir, bool root, std::vector<WalkedEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // The whole directory is read before anything is appended, because the listing order is
  // arbitrary. Sorting level by level puts "a" and its content before "a-b"; sorting full path
  // strings would not, since '-' sorts before '/'.
  std::vector<std::pair<std::string, fs::directory_entry>> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.emplace_back(it->path().filename().native(), *it);
  }
  if (ec) {
    if (root) return base::PathError("walk", dir, ec.value());
    std::error_code entry_ec;
    // Entries read before the failure are still appended below, after this marker, so both the
    // failure and the known entries get judged.
    out.push_back({fs::directory_entry(dir, entry_ec), ec});
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, entry] : entries) {
    std::error_code type_ec;
    const bool subdirectory = ListedType(entry, type_ec) == fs::file_type::directory;
    // The path is copied out first, because the entry is moved into the result before the
    // recursion needs it.
    fs::path path = entry.path();
    out.push_back({std::move(entry), {}});
    if (subdirectory) WRENMOOR_RETURN_IF_ERROR(WalkInto(path, false, out));
  }
  return {};
}

// The entries below `root` in lexical order, links not followed.
base::Result<std::vector<WalkedEntry>> Walk(const fs::path& root) {
  std::vector<WalkedEntry> out;
  WRENMOOR_RETURN_IF_ERROR(WalkInto(root, true, out));
  return out;
}

// The browser directories that exist, each checked to be a real directory.
base::Result<std::vector<std::string>> BrowserDirectories(const std::string& data_dir) {
  std::vector<std::string> out;
  // This order also fixes the order of the findings: process records come before the profiles' own
  // locks.
  for (std::string_view name : {"processes", "profiles"}) {
    const fs::path dir = fs::path(data_dir) / name;
    struct stat st {};
    // lstat sees a link in place of the directory and the check below refuses it; following it
    // would judge and lock files of some other tree.
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(base::PathError("lstat", dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return base::Fail(base::Errorf("%w: 无法安全检查浏览器目录 %s", ErrMigrationRefused, name));
    }
    out.push_back(std::string(name));
  }
  return out;
}

std::string HostName(base::Error& err) {
  // The extra zeroed byte keeps the longest host name terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf)) != 0) {
    err = base::Error::New(base::ErrnoReason(errno));
    return {};
  }
  return buf;
}

}  // namespace

// Findings from both directories are collected before the answer, so the user sees all the
// profiles to close at once. A failure to list one of the directories itself ends the check at
// once and is returned instead of the findings.
base::Error RefuseRunningBrowsers(const std::string& data_dir, base::log::Logger* logger) {
  base::log::Logger& log = logger ? *logger : base::log::Default();
  base::Error host_error;
  const std::string host = HostName(host_error);
  auto dirs = BrowserDirectories(data_dir);
  if (!dirs) return dirs.error();
  BrowsersRunning found;
  for (const std::string& name : *dirs) {
    auto entries = Walk(fs::path(data_dir) / name);
    if (!entries) return entries.error();
    for (const auto& entry : *entries) JudgeEntry(data_dir, entry, name == "processes", host, host_error, log, found);
  }
  return found.ToError();
}

// ---- the guard --------------------------------------------------------------------

namespace {

// Leaves the descriptor's offset at the end of the file; whoever reads it next has to seek first.
base::Result<std::string> HashFile(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Fail(base::Error::New(base::ErrnoReason(errno)));
  base::Sha256Stream sha;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::New(base::ErrnoReason(errno)));
    }
    if (n == 0) break;
    sha.Update(buf, static_cast<std::size_t>(n));
  }
  return sha.Hex();
}

bool IsLockFile(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is taken as the
  // name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return name.ends_with(".lock") || name == "lockfile";
}

// A lock that cannot be taken is reported in the same form as a running browser, so callers handle
// both through ErrBrowsersRunning.
base::Error LockRefusal(const std::string& data_dir, const std::string& path, const std::string& why) {
  BrowsersRunning found;
  found.Add(ProfileIDForGuardPath(data_dir, path), base::Sprintf("环境进程锁无法独占: %s: %v", path, why));
  return found.ToError();
}

}  // namespace

// Returning early destroys the half-filled guard, which closes the descriptors and releases the
// locks taken so far.
base::Result<std::unique_ptr<SourceGuard>> SourceGuard::Make(const std::string& data_dir, base::log::Logger* logger) {
  WRENMOOR_RETURN_IF_ERROR(RefuseRunningBrowsers(data_dir, logger));
  std::unique_ptr<SourceGuard> guard(new SourceGuard());
  const std::string db_path = (fs::path(data_dir) / "wrenmoor.db").string();
  // The database comes first without an existence check, so a missing one fails at the lstat in
  // the locking loop.
  std::vector<std::string> paths = {db_path};
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = db_path + std::string(suffix);
    struct stat st {};
    if (::lstat(side.c_str(), &st) == 0) {
      paths.push_back(side);
    } else if (errno == ENOENT) {
      // Remembering what is missing lets Unchanged notice a side file that SQLite creates later;
      // there is no descriptor that could show it.
      guard->absent_.push_back(side);
    } else {
      return base::Fail(base::PathError("lstat", side, errno));
    }
  }
  auto dirs = BrowserDirectories(data_dir);
  if (!dirs) return base::Fail(dirs.error());
  for (const std::string& name : *dirs) {
    auto entries = Walk(fs::path(data_dir) / name);
    if (!entries) return base::Fail(entries.error());
    for (const auto& [entry, listing_error] : *entries) {
      if (listing_error) {
        // A directory that vanished during the walk holds nothing to lock; any other listing
        // failure could hide a lock file, so it ends the attempt.
        if (listing_error == std::errc::no_such_file_or_directory) continue;
        return base::Fail(base::PathError("walk", entry.path(), listing_error.value()));
      }
      const std::string path = entry.path().string();
      if (!IsLockFile(path) && !(name == "processes" && path.ends_with(".json"))) continue;
      std::error_code ec;
      const fs::file_type type = ListedType(entry, ec);
      if (ec || type == fs::file_type::directory || type == fs::file_type::symlink) continue;
      paths.push_back(path);
    }
  }
  for (const std::string& path : paths) {
    GuardedFile f;
    f.path = path;
    if (::lstat(path.c_str(), &f.info) != 0) return base::Fail(base::PathError("lstat", path, errno));
    if (!S_ISREG(f.info.st_mode)) return base::Fail(base::Errorf("%w: 锁或数据库不是普通文件", ErrMigrationRefused));
    // An empty journal holds nothing to roll back and is guarded like the other files. One with
    // content means the database file alone may be in the middle of a transaction.
    if (path.ends_with("-journal") && f.info.st_size != 0) {
      return base::Fail(base::Errorf("%w: 存在未恢复的 SQLite journal，请先用旧版应用恢复", ErrMigrationRefused));
    }
    const bool lock_file = IsLockFile(path);
    // Write access is needed although nothing is written: fcntl grants F_WRLCK only on a
    // descriptor open for writing. O_NOFOLLOW refuses a link put in place since the lstat.
    f.fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!f.fd.valid()) {
      const int e = errno;
      if (lock_file) return base::Fail(LockRefusal(data_dir, path, base::ErrnoReason(e)));
      return base::Fail(base::PathError("open", path, e));
    }
    if (lock_file) {
      // LOCK_NB turns a held lock into an immediate refusal instead of a wait for the browser to
      // exit.
      if (::flock(f.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return base::Fail(LockRefusal(data_dir, path, base::ErrnoReason(errno)));
      }
    } else {
      // An open-file-description lock: closing another descriptor of the
      // file in this process cannot drop it, and it conflicts with the
      // record locks SQLite takes in other processes.
      struct flock lk {};
      // The zeroed start and length cover the whole file including later growth, and l_pid has to
      // be 0 for this kind of lock.
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      if (::fcntl(f.fd.get(), F_OFD_SETLK, &lk) != 0) {
        return base::Fail(
            base::Errorf("%w: 数据库锁无法独占: %s: %v", ErrMigrationRefused, path, base::ErrnoReason(errno)));
      }
    }
    // Hashed only once the lock is held; a digest taken earlier could describe content that
    // another holder still changed.
    auto digest = HashFile(f.fd.get());
    if (!digest) return base::Fail(digest.error());
    f.digest = *digest;
    guard->files_.push_back(std::move(f));
  }
  return guard;
}

std::vector<std::string> SourceGuard::paths() const {
  std::vector<std::string> out;
  for (const auto& f : files_) out.push_back(f.path);
  return out;
}

base::Error SourceGuard::Copy(const std::string& source, const std::string& target) {
  // The source must be spelled exactly as paths() returns it, because strings are compared and not
  // files.
  auto it = std::find_if(files_.begin(), files_.end(), [&](const GuardedFile& f) { return f.path == source; });
  if (it == files_.end()) {
    return base::Errorf("%w: 未锁定的源文件 %s", ErrMigrationRefused, fs::path(source).filename().string());
  }
  // Hashing left the offset at the end, so without this seek the copy would be empty.
  if (::lseek(it->fd.get(), 0, SEEK_SET) < 0) return base::PathError("seek", source, errno);
  return CopyToNewFile(it->fd.get(), source, target);
}

base::Error CopyToNewFile(int source_fd, const std::string& source, const std::string& target) {
  // O_EXCL makes an existing target fail here, before the cleanup below, so a file this call did
  // not create is never removed.
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return base::PathError("open", target, errno);
  base::Error err;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(source_fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::PathError("read", source, errno);
      break;
    }
    if (n == 0) break;
    // write may take less than asked: if 40000 of 65536 bytes are accepted, the next round writes
    // the other 25536 from buf + 40000.
    for (ssize_t done = 0; done < n && !err;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = base::PathError("write", target, errno);
      if (w > 0) done += w;
    }
    if (err) break;
  }
  if (!err && ::fsync(out.get()) != 0) err = base::PathError("sync", target, errno);
  // release() gives up ownership first, so the descriptor is closed once and the result of close,
  // which can report a late write error, is seen.
  if (::close(out.release()) != 0) err = base::Join({err, base::PathError("close", target, errno)});
  if (err) {
    std::error_code ec;
    fs::remove(target, ec);
    if (ec) err = base::Join({err, base::PathError("remove", target, ec.value())});
  }
  return err;
}

// Has to run before Close, which empties the list of files compared here. The missing side files
// are checked first, so their error hides a change to a guarded file.
base::Error SourceGuard::Unchanged() {
  for (const std::string& side : absent_) {
    struct stat st {};
    if (::lstat(side.c_str(), &st) != 0 && errno == ENOENT) continue;
    return base::Errorf("%w: 转换期间出现新的数据库侧车文件: %s", ErrMigrationRefused,
                        fs::path(side).filename().string());
  }
  for (const GuardedFile& f : files_) {
    struct stat st {};
    if (::lstat(f.path.c_str(), &st) != 0) return base::PathError("lstat", f.path, errno);
    auto digest = HashFile(f.fd.get());
    if (!digest) return digest.error();
    // Two kinds of change need two tests. The digest, read through the held descriptor, shows a
    // rewrite in place; device and inode, read through the path, show that another file now has
    // the name, even with equal content.
    if (st.st_dev != f.info.st_dev || st.st_ino != f.info.st_ino || *digest != f.digest) {
      return base::Errorf("%w: 转换期间原文件已改变: %s", ErrMigrationRefused, fs::path(f.path).filename().string());
    }
  }
  return {};
}

// Calling it again, as the destructor does, finds an empty list. Afterwards Copy refuses any
// source.
void SourceGuard::Close() { files_.clear(); }

}  // namespace wrenmoor::migrate
