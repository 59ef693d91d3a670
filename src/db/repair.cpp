// Repair of missing display numbers (see repair.h).
#include "db/repair.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <unordered_map>

#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "base/sprintf.h"
#include "db/display_numbers.h"
#include "db/errors.h"
#include "db/migrate.h"
#include "db/profiles.h"
#include "db/runtime_marker.h"

namespace wrenmoor::db {
namespace {

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string DirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::uint32_t RandomUint32() {
  std::uint32_t v = 0;
  base::RandomBytes(&v, sizeof v);
  return v;
}

base::Result<std::int64_t> CountOne(Conn& tx, std::string_view sql) {
  auto n = tx.QueryInt64(sql);
  if (!n) return base::Fail(n.error());
  return n->value_or(0);
}

}  // namespace

namespace internal {

base::Result<std::string> BackupProfileDisplayRecovery(Conn& conn, const std::string& data_dir) {
  const std::string dir = JoinPath(data_dir, kBackupDirName);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return base::Fail(base::Error::New("profile recovery backup path is not a regular directory"));
  }
  if (auto err = base::MakeDirs(dir, 0700); !err.ok()) {
    return base::Fail(base::Errorf("create profile recovery backup directory: %w", err));
  }
  // Everything below goes through the directory's descriptor, so a link
  // put in its place meanwhile is refused rather than followed.
  auto dirfd = base::OpenBeneath(data_dir, std::string(kBackupDirName), O_RDONLY | O_DIRECTORY);
  if (!dirfd) return base::Fail(base::Errorf("create profile recovery backup directory: %w", dirfd.error()));
  if (::fchmod(dirfd->get(), 0700) != 0) {
    return base::Fail(
        base::Errorf("protect profile recovery backup directory: %w", base::PathError("chmod", dir, errno)));
  }

  std::string name, path;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    name = "wrenmoor-before-display-repair-" + std::to_string(RandomUint32()) + ".db";
    auto created = base::OpenBeneath(dirfd->get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (created) {
      fd = created->release();
      break;
    }
    if (!created.error().Is(base::ErrExist)) {
      return base::Fail(base::Errorf("create profile recovery backup: %w", created.error()));
    }
  }
  path = JoinPath(dir, name);
  if (fd < 0) {
    return base::Fail(base::Errorf("create profile recovery backup: %w", base::PathError("open", path, EEXIST)));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlinkat(dirfd->get(), name.c_str(), 0);
    return base::Fail(base::PathError("close", path, e));
  }

  auto fail = [&](base::Error err) -> base::Result<std::string> {
    ::unlinkat(dirfd->get(), name.c_str(), 0);
    return base::Fail(std::move(err));
  };
  if (auto err = conn.Exec("VACUUM INTO ?", path); !err.ok()) {
    return fail(base::Errorf("snapshot database before profile display recovery: %w", err));
  }
  if (::fchmodat(dirfd->get(), name.c_str(), 0600, 0) != 0) {
    return fail(base::Errorf("protect profile recovery database snapshot: %w", base::PathError("chmod", path, errno)));
  }
  return path;
}

base::Error VerifyProfileDisplayRecoveryTable(Conn& tx) {
  static constexpr std::string_view kChecks[] = {
      R"sql(SELECT COUNT(*) FROM pragma_table_info('profile_display_ids')
WHERE name='display_id' AND upper(type)='INTEGER' AND pk>0)sql",
      R"sql(SELECT COUNT(*) FROM pragma_table_info('profile_display_ids')
WHERE name='profile_id' AND upper(type)='TEXT' AND "notnull"=1)sql",
      R"sql(SELECT COUNT(*) FROM pragma_index_list('profile_display_ids') il
WHERE il."unique"=1 AND il.partial=0
AND (SELECT COUNT(*) FROM pragma_index_info(il.name))=1
AND (SELECT name FROM pragma_index_info(il.name))='profile_id')sql",
      R"sql(SELECT COUNT(*) FROM pragma_foreign_key_list('profile_display_ids')
WHERE "from"='profile_id' AND "table"='profiles' AND "to"='id' AND on_delete='CASCADE')sql",
  };
  for (auto sql : kChecks) {
    auto n = CountOne(tx, sql);
    if (!n || *n != 1)
      return base::Errorf("%w: unsupported profile display ID recovery structure", ErrUnsupportedSchema);
  }
  return {};
}

base::Result<std::string> ReadRuntimeMarker(int root, const struct stat& seen) {
  WRENMOOR_ASSIGN_OR_RETURN(
      auto file, base::OpenBeneath(root, std::string(kRuntimeMarkerFileName), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !SameFile(opened, seen)) {
    return base::Fail(base::Errorf("%w: profile runtime marker changed during recovery", ErrUnsupportedSchema));
  }
  std::string text(kMaxRuntimeMarkerSize + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("%w: unreadable profile runtime marker", ErrUnsupportedSchema));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxRuntimeMarkerSize)
    return base::Fail(base::Errorf("%w: unreadable profile runtime marker", ErrUnsupportedSchema));
  text.resize(got);
  return text;
}

base::Result<MarkerIdentity> RecoverProfileMarkerIdentity(const std::string& data_dir, std::string_view profile_id,
                                                          std::int64_t known) {
  if (!IsSafeProfileDirName(profile_id))
    return base::Fail(base::Errorf("%w: invalid recovery profile ID", ErrUnsupportedSchema));
  const MarkerIdentity keep{known, ""};
  const auto unavailable = [] {
    return base::Fail(base::Errorf("%w: profile recovery directory is unavailable", ErrUnsupportedSchema));
  };

  // Both levels are looked at without following links, then opened the
  // same way and compared, so a link swapped in between is refused too.
  const std::string profiles_path = JoinPath(data_dir, kProfilesDirName);
  const std::string profile_path = JoinPath(profiles_path, profile_id);
  struct stat profiles_st {
  }, profile_st{};
  if (::lstat(profiles_path.c_str(), &profiles_st) != 0) {
    if (errno == ENOENT) return keep;
    return unavailable();
  }
  if (!S_ISDIR(profiles_st.st_mode)) return unavailable();
  if (::lstat(profile_path.c_str(), &profile_st) != 0) {
    if (errno == ENOENT) return keep;
    return unavailable();
  }
  if (!S_ISDIR(profile_st.st_mode)) return unavailable();

  WRENMOOR_ASSIGN_OR_RETURN(auto root,
                            base::OpenBeneath(data_dir, std::string(kProfilesDirName) + "/" + std::string(profile_id),
                                              O_RDONLY | O_DIRECTORY));
  struct stat root_st {};
  if (::fstat(root.get(), &root_st) != 0 || !SameFile(root_st, profile_st)) return unavailable();

  struct stat marker_st {};
  const std::string marker_name(kRuntimeMarkerFileName);
  if (::fstatat(root.get(), marker_name.c_str(), &marker_st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return base::Fail(base::Errorf("%w: invalid profile runtime marker", ErrUnsupportedSchema));
    if (known != 0) return keep;
    // No marker and no identity: only an untouched directory is safe to
    // number afresh.
    const base::UniqueFd listing(::openat(root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory that cannot be opened or read counts as touched.
    const bool untouched = listing.valid() && !base::DirHasEntries(listing.get(), ".", "readdir").value_or(true);
    if (!untouched)
      return base::Fail(
          base::Errorf("%w: existing profile data has no verified runtime identity", ErrUnsupportedSchema));
    return MarkerIdentity{};
  }
  if (!S_ISREG(marker_st.st_mode) || marker_st.st_size > static_cast<off_t>(kMaxRuntimeMarkerSize)) {
    return base::Fail(base::Errorf("%w: invalid profile runtime marker", ErrUnsupportedSchema));
  }

  WRENMOOR_ASSIGN_OR_RETURN(auto text, ReadRuntimeMarker(root.get(), marker_st));
  auto marker = DecodeRuntimeMarker(text);
  if (!marker) {
    if (marker.error() == MarkerDecodeError::kExtraData) {
      return base::Fail(base::Errorf("%w: extra profile runtime marker data", ErrUnsupportedSchema));
    }
    return base::Fail(base::Errorf("%w: invalid profile runtime marker", ErrUnsupportedSchema));
  }

  const auto conflicting = [] {
    return base::Fail(base::Errorf("%w: conflicting profile runtime marker identity", ErrUnsupportedSchema));
  };
  struct stat named {};
  bool same_dir = ::fstat(root.get(), &root_st) == 0 && !marker->profile_dir.empty() &&
                  marker->profile_dir.front() == '/' && ::stat(marker->profile_dir.c_str(), &named) == 0 &&
                  SameFile(named, root_st);
  auto user = ParseUserNumber(marker->user_id);
  if (!same_dir || !marker->ready || marker->profile_id != profile_id || !user) return conflicting();
  if (known == 0) return MarkerIdentity{*user, std::move(text)};
  if (known == *user) return keep;
  return conflicting();
}

base::Error InsertRecoveredProfileDisplayID(Conn& tx, std::string_view profile_id, std::int64_t number) {
  auto err = tx.Exec(R"sql(INSERT INTO profile_display_ids(display_id,profile_id) VALUES(?,?))sql", number, profile_id);
  if (!err.ok()) return base::Errorf("restore profile display ID: %w", err);
  return {};
}

base::Result<std::vector<ProfileDisplayRecovery>> PlanProfileDisplayRecovery(Conn& tx, const std::string& data_dir) {
  if (auto err = VerifyProfileDisplayRecoveryTable(tx); !err.ok()) return base::Fail(err);
  WRENMOOR_ASSIGN_OR_RETURN(auto native, NativeProfileSequences(tx));
  const auto& N = native;
  auto known_for = [&](const std::string& id) -> std::int64_t {
    auto it = N.find(id);
    return it == N.end() ? 0 : it->second;
  };
  std::unordered_map<std::int64_t, std::string> B;
  for (const auto& [profile, number] : N) B.emplace(number, profile);

  std::vector<std::pair<std::string, std::int64_t>> existing;
  {
    auto rows = tx.Query(
        R"sql(SELECT d.display_id,d.profile_id,p.id FROM profile_display_ids d
        LEFT JOIN profiles p ON
        p.id=d.profile_id)sql");
    if (!rows) return base::Fail(base::Errorf("%w: inspect recovery mappings: %v", ErrUnsupportedSchema, rows.error()));
    std::unordered_map<std::string, bool> met;
    for (;;) {
      auto more = rows->Step();
      if (!more)
        return base::Fail(base::Errorf("%w: invalid recovery mapping: %v", ErrUnsupportedSchema, more.error()));
      if (!*more) break;
      std::int64_t n = rows->Int64(0);
      std::string q = rows->Text(1);
      bool profile_exists = !rows->IsNull(2);
      auto b = B.find(n);
      std::int64_t k = known_for(q);
      if (n <= 0 || !profile_exists || met.contains(q) || (b != B.end() && b->second != q) || (k != 0 && k != n)) {
        return base::Fail(base::Errorf("%w: conflicting existing profile identity", ErrUnsupportedSchema));
      }
      met.emplace(q, true);
      B[n] = q;
      existing.emplace_back(std::move(q), n);
    }
  }

  std::vector<ProfileDisplayRecovery> plan;
  for (const auto& [q, n] : existing) {
    WRENMOOR_ASSIGN_OR_RETURN(auto found, RecoverProfileMarkerIdentity(data_dir, q, known_for(q)));
    if (found.user_number != 0 && found.user_number != n) {
      return base::Fail(
          base::Errorf("%w: existing display ID conflicts with the profile runtime marker", ErrUnsupportedSchema));
    }
    if (!found.marker_text.empty()) plan.push_back({q, n, std::move(found.marker_text), true});
  }

  std::vector<ProfileDisplayRecovery> missing;
  {
    auto rows = tx.Query(
        R"sql(SELECT p.id FROM profiles p LEFT JOIN profile_display_ids d ON d.profile_id=p.id
        WHERE
        d.profile_id IS NULL ORDER BY p.created_at ASC,p.id ASC)sql");
    if (!rows) return base::Fail(base::Errorf("read missing profile identities: %w", rows.error()));
    for (;;) {
      auto more = rows->Step();
      if (!more) return base::Fail(base::Errorf("read missing profile identities: %w", more.error()));
      if (!*more) break;
      missing.push_back({rows->Text(0), 0, "", false});
    }
  }
  for (auto& step : missing) {
    WRENMOOR_ASSIGN_OR_RETURN(auto found,
                              RecoverProfileMarkerIdentity(data_dir, step.profile_id, known_for(step.profile_id)));
    step.sequence = found.user_number;
    step.runtime = std::move(found.marker_text);
    if (step.sequence != 0) {
      auto b = B.find(step.sequence);
      if (b != B.end() && b->second != step.profile_id) {
        return base::Fail(
            base::Errorf("%w: recovered profile identity conflicts with an existing identity", ErrUnsupportedSchema));
      }
      B[step.sequence] = step.profile_id;
    }
    plan.push_back(std::move(step));
  }
  return plan;
}

}  // namespace internal

base::Error Profiles::RecoverProfileDisplayIDs(const std::string& backup) {
  auto lease = db_.Connection();
  if (!lease) return base::Errorf("open profile recovery snapshot connection: %w", lease.error());
  auto file = lease->conn().QueryText(R"sql(SELECT file FROM pragma_database_list WHERE name='main')sql");
  if (!file || !*file || (*file)->empty()) {
    base::Error cause = file ? base::Error() : file.error();
    return base::Errorf("locate profile recovery database: %w", base::Join({cause, ErrUnsupportedSchema}));
  }
  const std::string data_dir = DirName(**file);

  auto tx = db_.Begin();
  if (!tx) return base::Errorf("begin profile display recovery: %w", tx.error());
  if (auto err = (*tx)->Exec(R"sql(UPDATE schema_migrations SET version=version)sql"); !err.ok()) {
    return base::Errorf("lock profile display recovery: %w", err);
  }
  auto plan = internal::PlanProfileDisplayRecovery(tx->conn(), data_dir);
  if (!plan) return plan.error();

  std::int64_t missing = 0, identities = 0;
  for (const auto& step : *plan) {
    if (!step.has_display_id) ++missing;
    if (!step.runtime.empty()) ++identities;
  }
  if (missing == 0) return {};
  if (backup.empty()) return base::Error::New("profile display recovery requires a verified database backup");

  for (const auto& step : *plan) {
    if (step.sequence == 0) continue;
    if (!step.runtime.empty()) {
      auto err = (*tx)->Exec(R"sql(INSERT INTO settings(key,value) VALUES(?,?))sql",
                             std::string(kRuntimeIdentityKeyPrefix) + step.profile_id, step.runtime);
      if (!err.ok()) return base::Errorf("restore profile runtime identity: %w", err);
    }
    if (!step.has_display_id) {
      WRENMOOR_RETURN_IF_ERROR(internal::InsertRecoveredProfileDisplayID(tx->conn(), step.profile_id, step.sequence));
    }
  }
  for (const auto& step : *plan) {
    if (step.sequence != 0) continue;
    auto number = NextProfileSequence(tx->conn());
    if (!number) return number.error();
    WRENMOOR_RETURN_IF_ERROR(internal::InsertRecoveredProfileDisplayID(tx->conn(), step.profile_id, *number));
  }
  // Numbers taken over from runtime identities and marker files were never
  // drawn; the counter must pass them, or it hands one out again once its
  // profile and identity are gone.
  std::int64_t highest = 0;
  for (const auto& step : *plan) highest = std::max(highest, step.sequence);
  WRENMOOR_RETURN_IF_ERROR(RaiseProfileSequence(tx->conn(), highest));
  if (auto err = tx->Commit(); !err.ok()) return base::Errorf("commit profile display recovery: %w", err);
  base::log::Info("Recovered " + std::to_string(missing) + " missing profile display IDs and " +
                  std::to_string(identities) + " runtime identities; database snapshot: " + backup);
  return {};
}

base::Error Repair(const std::string& data_dir, const Options& options) {
  const std::string path = JoinPath(data_dir, kDatabaseFileName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Errorf("locate database for repair: %w", base::PathError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0)
    return base::Errorf("%w: repair requires an existing database", ErrUnsupportedSchema);

  auto opened = DB::OpenConnection(data_dir, options);
  if (!opened) return opened.error();
  DB& db = **opened;
  auto body = [&]() -> base::Error {
    auto version =
        db.WithConn([](Conn& c) { return c.QueryInt64(R"sql(SELECT MAX(version) FROM schema_migrations)sql"); });
    if (!version || !*version || **version != kSchemaVersion) {
      return base::Errorf("%w: repair requires a supported profile display ID schema", ErrUnsupportedSchema);
    }
    auto check = Schema(db).Migrate(false);
    if (check.ok()) return {};
    if (!check.Is(ErrDatabaseRepairRequired)) return check;

    base::Result<std::string> backup;
    {
      auto lease = db.Connection();
      if (!lease) return lease.error();
      backup = internal::BackupProfileDisplayRecovery(lease->conn(), data_dir);
    }
    if (!backup) return backup.error();
    return Schema(db).Migrate(true, [&] { return Profiles(db).RecoverProfileDisplayIDs(*backup); });
  };
  base::Error result = body();
  return base::Join({result, db.Close()});
}

}  // namespace wrenmoor::db
