/*
 * Prepares the GeoIP directories below the data directory and moves a database of the older layout
 * into place once, leaving a marker file that ends later attempts early. PrepareRuntimeLocked
 * first inspects everything without changing it, then makes its changes through one Migration
 * object, which records each directory made and file moved. Any failure after that point goes
 * through Rollback, which undoes the record backwards. Renaming the finished marker into place is
 * the last step, so the marker stands only for a completed attempt.
 */
#include "geo/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/sprintf.h"

namespace wrenmoor::geo {

namespace fs = std::filesystem;

namespace {

// The order matters: Presence uses the same indexes, and the code below tests present[0] for the
// database and present[1] and present[2] for the version and the partial download.
constexpr std::array<const char*, 3> kArtifacts = {kDatabaseName, kVersionName, kDownloadName};
using Presence = std::array<bool, 3>;

// Looks `path` up without following links: 0 when it exists, else the errno.
int Lookup(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0 ? 0 : errno; }

// Three outcomes: true for a real directory, false when nothing is there, an error for everything
// else. A link is an error even if it leads to a directory, because Lookup does not follow it.
base::Result<bool> InspectDirectory(const fs::path& path) {
  struct stat st {};
  if (int e = Lookup(path, st); e == ENOENT)
    return false;
  else if (e != 0)
    return base::Fail(base::PathError("lstat", path, e));
  if (S_ISDIR(st.st_mode)) return true;
  return base::Fail(base::Errorf("GeoIP directory must be a real directory: %s", path.string()));
}

base::Result<bool> InspectFile(const fs::path& path) {
  struct stat st {};
  if (int e = Lookup(path, st); e == ENOENT)
    return false;
  else if (e != 0)
    return base::Fail(base::PathError("lstat", path, e));
  if (S_ISREG(st.st_mode)) return true;
  return base::Fail(base::Errorf("GeoIP artifact must be a regular file: %s", path.string()));
}

// A missing `dir` is fine: every lookup below it gives ENOENT, so all three count as absent.
base::Result<Presence> InspectArtifacts(const fs::path& dir) {
  Presence present{};
  for (std::size_t i = 0; i < kArtifacts.size(); ++i) {
    WRENMOOR_ASSIGN_OR_RETURN(present[i], InspectFile(dir / kArtifacts[i]));
  }
  return present;
}

// One migration attempt: what it moved and created, so that it can be undone.
class Migration {
 public:
  explicit Migration(const RenameFunc& rename) : rename_(rename) {}

  base::Error EnsureDirectory(const fs::path& path) {
    auto exists = InspectDirectory(path);
    if (!exists) return exists.error();
    if (*exists) return {};
    if (::mkdir(path.c_str(), 0700) == 0) {
      created_.push_back(path);
      return {};
    }
    const int e = errno;
    base::Error made = base::PathError("mkdir", path, e);
    // EEXIST means the path appeared after the first look. A real directory is then accepted but
    // not recorded in created_, so a rollback won't remove what this attempt did not make.
    if (e != EEXIST) return made;
    auto again = InspectDirectory(path);
    if (!again) return again.error();
    return *again ? base::Error{} : made;
  }

  // rename() silently replaces an existing file, hence the look at the destination first. Only a
  // successful move is recorded.
  base::Error Move(const fs::path& from, const fs::path& to) {
    struct stat st {};
    const int e = Lookup(to, st);
    if (e != ENOENT) {
      base::Error occupied = base::Error::New("GeoIP migration destination is occupied");
      return e == 0 ? occupied : base::Join({occupied, base::PathError("lstat", to, e)});
    }
    if (auto err = rename_(from, to)) return err;
    moves_.push_back({from, to});
    return {};
  }

  base::Error MoveLegacyArtifacts(const fs::path& current, const fs::path& legacy, const Presence& present,
                                  const Presence& legacy_present) {
    // Leftovers without their database would block the legacy files or mix with them, so they go
    // into a fresh directory first. With only a download present, one file moves there.
    if (present[1] || present[2]) {
      const fs::path partial = current / (".legacy-partial-" + base::RandomHex(8));
      if (::mkdir(partial.c_str(), 0700) != 0) return base::PathError("mkdir", partial, errno);
      created_.push_back(partial);
      for (std::size_t i = 0; i < kArtifacts.size(); ++i) {
        if (!present[i]) continue;
        if (auto err = Move(current / kArtifacts[i], partial / kArtifacts[i])) return err;
      }
    }
    for (std::size_t i = 0; i < kArtifacts.size(); ++i) {
      if (!legacy_present[i]) continue;
      if (auto err = Move(legacy / kArtifacts[i], current / kArtifacts[i])) return err;
    }
    return {};
  }

  // Returns `err` itself when the undoing works, else joins it with what went wrong. One failed
  // step does not stop the rest.
  base::Error Rollback(base::Error err) {
    std::vector<base::Error> errors{err};
    for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
      struct stat st {};
      const int e = Lookup(it->from, st);
      if (e == ENOENT) {
        if (auto back = rename_(it->to, it->from)) errors.push_back(back);
      } else {
        errors.push_back(base::Error::New("GeoIP rollback destination is occupied"));
        if (e != 0) errors.push_back(base::PathError("lstat", it->from, e));
      }
    }
    // Comes after the moves, since rmdir only removes empty directories; the reverse order takes
    // "geoip" before "runtimes".
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      if (::rmdir(it->c_str()) != 0) errors.push_back(base::PathError("remove", *it, errno));
    }
    return errors.size() == 1 ? err : base::Join(std::move(errors));
  }

 private:
  struct MoveRecord {
    fs::path from, to;
  };
  const RenameFunc& rename_;
  std::vector<MoveRecord> moves_;
  std::vector<fs::path> created_;
};

}  // namespace

base::Error RenamePath(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::PathError("rename", from, errno);
  return {};
}

// Has no O_CREAT: the file must already exist, as PrepareRuntimeLocked arranges.
base::Error WriteRuntimeMigrationMarker(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return base::PathError("open", path, errno);
  std::vector<base::Error> errors;
  const std::string_view text = kMarkerText;
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    errors.push_back(base::PathError("write", path, errno ? errno : EIO));
  }
  if (::fsync(fd.get()) != 0) errors.push_back(base::PathError("sync", path, errno));
  // release() gives up ownership, so the descriptor is not closed a second time and a close error
  // can be reported.
  if (::close(fd.release()) != 0) errors.push_back(base::PathError("close", path, errno));
  return errors.empty() ? base::Error{} : base::Join(std::move(errors));
}

base::Error PrepareRuntimeLocked(const fs::path& data_dir, const RenameFunc& rename, const MarkerWriter& write_marker) {
  if (data_dir.empty()) return base::Error::New("GeoIP data directory is empty");
  const fs::path runtimes = data_dir / "runtimes";
  const fs::path current = runtimes / "geoip";
  const fs::path legacy = data_dir / "geo";
  const fs::path marker = runtimes / kMarkerName;
  for (const fs::path& dir : {data_dir, runtimes, current}) {
    if (auto r = InspectDirectory(dir); !r) return r.error();
  }
  WRENMOOR_ASSIGN_OR_RETURN(const Presence present, InspectArtifacts(current));
  // Read after the kinds are checked, so a wrong kind is refused even in a marked directory.
  WRENMOOR_ASSIGN_OR_RETURN(const bool marked, InspectFile(marker));
  if (marked) return {};
  Presence legacy_present{};
  // The legacy place is inspected only when it could be used; with a current database, whatever
  // lies there is ignored.
  if (!present[0]) {
    if (auto r = InspectDirectory(legacy); !r) return r.error();
    WRENMOOR_ASSIGN_OR_RETURN(legacy_present, InspectArtifacts(legacy));
  }

  Migration attempt(rename);
  if (auto err = attempt.EnsureDirectory(runtimes)) return attempt.Rollback(err);
  if (auto err = attempt.EnsureDirectory(current)) return attempt.Rollback(err);
  if (!present[0] && legacy_present[0]) {
    if (auto err = attempt.MoveLegacyArtifacts(current, legacy, present, legacy_present)) return attempt.Rollback(err);
  }
  const fs::path temp = runtimes / (".geoip-marker-" + base::RandomHex(8));
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return attempt.Rollback(base::PathError("open", temp, errno));
  auto fail_with_temp = [&](base::Error err) {
    std::error_code ec;
    // The temporary file has to go before Rollback, or removing a newly made "runtimes" would fail
    // as not empty.
    fs::remove(temp, ec);
    return attempt.Rollback(err);
  };
  if (::close(fd.release()) != 0) return fail_with_temp(base::PathError("close", temp, errno));
  if (auto err = write_marker(temp)) return fail_with_temp(err);
  if (auto err = rename(temp, marker)) return fail_with_temp(err);
  return {};
}

}  // namespace wrenmoor::geo
