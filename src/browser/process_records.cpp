/*
 * Keeps the on-disk records and locks that tie a browser profile to the process running it, and
 * decides from them whether that process may be stopped. Lock and record files sit in one private
 * directory under the data directory, named by SHA-256 so that paths and ids become plain file
 * names. To take a profile, its directory is first resolved to one link-free path, and the lock
 * name is derived from that path. To stop a process, its record is compared with a fresh
 * inspection, and a signal goes out only when pid, start time, executable and profile directory
 * agree.
 */
#include "browser/process_records.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/sha256.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "browser/kernelfiles/fsutil.h"
#include "jsonutil/record.h"

namespace wrenmoor::browser {
namespace fs = std::filesystem;
using kernelfiles::Lstat;

const base::Error ErrLarkspireProfileRunning = base::Error::New("Larkspire 环境已启动");

// Makes the path absolute, then resolves its links. A step that fails keeps the result of the one
// before, so a directory that does not exist yet still comes back as an absolute path.
fs::path NormalizeLarkspireDataDirectory(const fs::path& path) {
  std::error_code ec;
  fs::path out = path;
  if (fs::path absolute = fs::absolute(out, ec); !ec) out = absolute;
  if (fs::path resolved = fs::canonical(out, ec); !ec) out = resolved;
  return out;
}

// Looks at the entry itself without following a link, so a symbolic link to a directory is refused
// too. For a missing entry it passes on the Lstat error, which PrepareLarkspireProcessDirectory
// recognises by ErrNotExist.
base::Error CheckedProcessDirectory(const fs::path& dir) {
  auto st = Lstat(dir);
  if (!st) return st.error();
  if (!S_ISDIR(st->st_mode)) {
    return base::Errorf("Larkspire 进程记录目录必须是普通目录: %s", dir.string());
  }
  return base::kOk;
}

base::Error PrepareLarkspireProcessDirectory(const fs::path& data_dir) {
  const fs::path dir = data_dir / kProcessesDirName;
  base::Error checked = CheckedProcessDirectory(dir);
  if (checked && !checked.Is(base::ErrNotExist)) return checked;
  // Any other error has returned already, so an error here means the directory is missing.
  if (checked) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return base::Wrap(base::PathError("mkdir", dir, ec.value()), "创建 Larkspire 进程记录目录");
    }
    ::chmod(dir.c_str(), 0700);
    // Looks again, because something else may have taken the name between the first check and the
    // creation.
    checked = CheckedProcessDirectory(dir);
    if (checked.Is(base::ErrNotExist)) return base::Error::New("Larkspire 进程记录目录不存在");
    if (checked) return checked;
  }
  // Runs for a directory that was there before as well, so one with wider permissions is narrowed
  // to its owner.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return base::Wrap(base::PathError("chmod", dir, errno), "保护 Larkspire 进程记录目录");
  }
  return base::kOk;
}

// Returns the real path of the profile directory and creates it if needed, provided it lies below
// the data directory. `data_dir` must come with its links resolved, as
// AcquireLarkspireProfileDataLock passes it, because the comparison is by text against a resolved
// path.
base::Result<fs::path> PrepareLarkspireProfileDirectory(const fs::path& data_dir, std::string_view profile_dir) {
  if (profile_dir.empty() || profile_dir.front() != '/') {
    return base::Fail(base::Error::New("Larkspire 环境目录必须是绝对路径"));
  }
  const fs::path cleaned(base::CleanSlashPath(profile_dir));
  if (auto st = Lstat(cleaned); st && S_ISLNK(st->st_mode)) {
    return base::Fail(base::Error::New("Larkspire 环境目录不能是符号链接"));
  }
  // The deepest existing ancestor with its links resolved, and the missing
  // components joined back in order.
  fs::path existing = cleaned;
  std::vector<fs::path> missing;
  fs::path resolved;
  for (;;) {
    auto eval = kernelfiles::EvalSymlinks(existing);
    if (eval) {
      resolved = *eval;
      break;
    }
    // Climbs only while the path is missing; other errors, such as a refused permission, end the
    // search. The root is its own parent, which keeps the loop from running forever.
    if (!eval.error().Is(base::ErrNotExist) || existing == existing.parent_path()) return base::Fail(eval.error());
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  // The names were collected from the deepest up, so they go back in reverse: with only /data
  // existing, /data/a/b collects b, then a, and becomes /data/a/b again.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;

  const std::string data = base::CleanSlashPath(data_dir.native());
  const std::string result = base::CleanSlashPath(resolved.native());
  const std::string prefix = data == "/" ? data : data + "/";
  // The slash at the end of the prefix makes the match stop at a whole component: for /data the
  // prefix is "/data/", which /database/x does not start with. The data directory itself is
  // refused as well.
  if (result.size() <= prefix.size() || !result.starts_with(prefix)) {
    return base::Fail(base::Error::New("Larkspire 环境目录必须位于应用数据目录内"));
  }
  fs::path relative(result.substr(prefix.size()));
  // Checks each level from the profile directory up to just below the data directory. Missing
  // levels are passed over, as they are created afterwards.
  for (fs::path level = relative; !level.empty() && level != "."; level = level.parent_path()) {
    auto st = Lstat(fs::path(data) / level);
    if (!st) {
      if (st.error().Is(base::ErrNotExist)) continue;
      return base::Fail(st.error());
    }
    if (S_ISLNK(st->st_mode) || !S_ISDIR(st->st_mode)) {
      return base::Fail(base::Error::New("Larkspire 环境目录不能经过符号链接或普通文件"));
    }
  }
  if (auto err = base::MakeDirs(result, 0700)) return base::Fail(err);
  return fs::path(result);
}

// The returned descriptor is the lock, and closing it lets go. The file name comes from the text
// of `prepared_dir`, so two spellings of one directory would give two separate locks; pass the
// path that PrepareLarkspireProfileDirectory returned.
base::Result<base::UniqueFd> AcquireLarkspireProfileLock(const fs::path& data_dir, const fs::path& prepared_dir) {
  if (auto err = PrepareLarkspireProcessDirectory(data_dir)) return base::Fail(err);
  const fs::path path = data_dir / kProcessesDirName / (base::Sha256Hex(prepared_dir.native()) + ".lock");
  if (auto st = Lstat(path); st && !S_ISREG(st->st_mode)) {
    return base::Fail(base::Error::New("Larkspire 进程锁必须是普通文件"));
  }
  // O_CLOEXEC keeps a started program from inheriting the descriptor and holding the lock after
  // this process has let go. O_NOFOLLOW refuses a link put there since the check above.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  if (::fchmod(fd.get(), 0600) != 0) return base::Fail(base::PathError("chmod", path, errno));
  if (LockLarkspireNativeFile(fd.get())) return base::Fail(ErrLarkspireProfileRunning);
  return fd;
}

// Takes the lock on a profile directory that must already exist and returns the function that
// releases it.
base::Result<std::function<void()>> AcquireLarkspireProfileDataLock(const fs::path& data_dir,
                                                                    const fs::path& profile_dir) {
  WRENMOOR_ASSIGN_OR_RETURN(auto st, Lstat(profile_dir));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error::New("Larkspire 环境目录必须是普通目录"));
  const fs::path data = NormalizeLarkspireDataDirectory(data_dir);
  WRENMOOR_ASSIGN_OR_RETURN(auto prepared, PrepareLarkspireProfileDirectory(data, profile_dir.native()));
  WRENMOOR_ASSIGN_OR_RETURN(auto fd, AcquireLarkspireProfileLock(data, prepared));
  // std::function needs a target that can be copied, so its copies share one descriptor through
  // this struct. The mutex keeps two releases at the same time apart, and the end of the last copy
  // closes the descriptor if nobody called it.
  struct Held {
    std::mutex mutex;
    base::UniqueFd fd;
  };
  auto held = std::make_shared<Held>();
  held->fd = std::move(fd);
  return std::function<void()>([held] {
    std::lock_guard lock(held->mutex);
    held->fd.reset();
  });
}

fs::path LarkspireRecordPath(const fs::path& data_dir, std::string_view profile_id) {
  return data_dir / kProcessesDirName / (base::Sha256Hex(profile_id) + ".json");
}

fs::path LarkspirePendingTrafficRecordPath(const fs::path& data_dir, const LarkspireProcessRecord& record) {
  std::string key = record.profile_id;
  // The separator keeps the two ids apart: without it "ab" with "c" and "a" with "bc" would give
  // the same file name.
  key.push_back('\0');
  key += record.session_id;
  return data_dir / kProcessesDirName / (".pending-" + base::Sha256Hex(key) + ".json");
}

// Writes a temporary file beside the target and renames it into place, so a reader finds either
// the old record or the complete new one. Both must be in the same directory, since a rename does
// not cross file systems.
base::Error WriteLarkspireProcessRecord(const fs::path& path, const LarkspireProcessRecord& record) {
  const std::string data = jsonutil::Encode(record);
  std::string temp = (path.parent_path() / ".process-XXXXXX").string();
  base::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return base::PathError("create", temp, errno);
  // The error is built before this runs, so the unlink cannot disturb the errno it reports.
  auto fail = [&](base::Error err) {
    ::unlink(temp.c_str());
    return err;
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(base::PathError("chmod", temp, errno));
  std::string_view rest(data);
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::PathError("write", temp, errno));
    // A write may take less than was asked for; the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed by hand because a late write error may show up only here. The release takes the
  // descriptor from its owner, so it is not closed twice.
  if (::close(fd.release()) != 0) return fail(base::PathError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(base::PathError("rename", temp, errno));
  return base::kOk;
}

base::Result<LarkspireProcessRecord> ReadLarkspireProcessRecord(const fs::path& path) {
  WRENMOOR_ASSIGN_OR_RETURN(auto text, base::ReadFile(path, 1 << 20));
  return jsonutil::Decode<LarkspireProcessRecord>(text);
}

bool SameLarkspireProcessPath(std::string_view a, std::string_view b) {
  return base::CleanSlashPath(a) == base::CleanSlashPath(b);
}

// Tries the separate arguments first, where the whole value is known, and then the joined title.
bool LarkspireArgumentsNameProfile(const std::vector<std::string>& arguments, std::string_view profile_dir) {
  constexpr std::string_view kUserDataDir = "--user-data-dir=";
  for (const auto& argument : arguments) {
    if (argument.starts_with(kUserDataDir) &&
        SameLarkspireProcessPath(std::string_view(argument).substr(kUserDataDir.size()), profile_dir)) {
      return true;
    }
  }
  // A kernel that set its own process title shows its arguments joined by
  // spaces, in one string or in several; values may hold spaces themselves,
  // so the recorded directory is looked for as a whole word of the title.
  std::string title;
  for (const auto& argument : arguments) {
    if (!title.empty()) title.push_back(' ');
    title += argument;
  }
  const std::string cleaned = base::CleanSlashPath(profile_dir);
  // The directory may be written with or without a slash at its end, and as a whole word each form
  // needs its own search.
  for (const std::string& wanted : {std::string(kUserDataDir) + cleaned, std::string(kUserDataDir) + cleaned + "/"}) {
    for (std::size_t at = title.find(wanted); at != std::string::npos; at = title.find(wanted, at + 1)) {
      const std::size_t end = at + wanted.size();
      // Blanks or the ends of the title must enclose the match: a search for /data/p1 does not
      // accept /data/p10.
      if ((at == 0 || title[at - 1] == ' ') && (end == title.size() || title[end] == ' ')) return true;
    }
  }
  return false;
}

// The order of the tests matters. A known difference proves the recorded process gone even if the
// inspection also failed; with no difference, a failure leaves the state unknown. If the identity
// matches but the executable could not be read, the result is kUnknown, not kGone.
LarkspireProcessState ClassifyLarkspireProcessState(const NativeIdentity& inspected, const base::Error& error,
                                                    const LarkspireProcessRecord& record) {
  using State = LarkspireProcessState;
  if (record.pid <= 0 || record.identity.empty() || record.executable.empty() || record.profile_dir.empty()) {
    return State::kGone;
  }
  if (error.Is(ErrNoSuchProcess)) return State::kGone;
  if (!inspected.identity.empty() && inspected.identity != record.identity) return State::kGone;
  if (!inspected.executable.empty() && !SameLarkspireProcessPath(inspected.executable, record.executable)) {
    return State::kGone;
  }
  if (error) return State::kUnknown;
  // The tests above let empty values pass; an inspection without error must have both values, and
  // both must match.
  if (inspected.identity != record.identity || inspected.executable.empty() ||
      !SameLarkspireProcessPath(inspected.executable, record.executable)) {
    return State::kGone;
  }
  return LarkspireArgumentsNameProfile(inspected.arguments, record.profile_dir) ? State::kRunning : State::kGone;
}

LarkspireProcessState ObserveLarkspireProcess(const LarkspireProcessRecord& record) {
  // The range is checked before the cast, since a larger number cut down to int could name an
  // unrelated process.
  if (record.pid <= 0 || record.pid > std::numeric_limits<int>::max()) return LarkspireProcessState::kGone;
  auto inspected = InspectLarkspireNativeProcess(static_cast<int>(record.pid));
  return ClassifyLarkspireProcessState(inspected.process, inspected.error, record);
}

// Sends SIGTERM, or SIGKILL with `force`, to the whole group of the recorded process. In any state
// but kRunning, kUnknown included, it sends nothing and returns kOk.
base::Error TerminateLarkspireNativeProcess(bool force, const LarkspireProcessRecord& record) {
  if (ObserveLarkspireProcess(record) != LarkspireProcessState::kRunning) return base::kOk;
  const auto pid = static_cast<pid_t>(record.pid);
  const pid_t group = ::getpgid(pid);
  if (group < 0) {
    if (errno == ESRCH) return base::kOk;
    return base::PathError("getpgid", std::to_string(pid), errno);
  }
  // The number is used as a group below. If the process does not lead its group, the signal would
  // also reach processes that were not started for this record.
  if (group != pid) return base::Error::New("Larkspire 进程组身份不匹配，拒绝停止其他进程组");
  if (::kill(-group, force ? SIGKILL : SIGTERM) != 0 && errno != ESRCH) {
    return base::PathError("kill", std::to_string(-group), errno);
  }
  return base::kOk;
}

// The list may be old by now, so each member is inspected again and killed only if start time and
// executable are unchanged; a pid that has been reused is left alone.
void TerminateLarkspireNativeMembers(const std::vector<NativeIdentity>& members) {
  for (const auto& member : members) {
    auto again = InspectLarkspireNativeProcess(member.pid);
    if (again.error || again.process.identity != member.identity || again.process.executable != member.executable) {
      continue;
    }
    ::kill(member.pid, SIGKILL);
  }
}

}  // namespace wrenmoor::browser
