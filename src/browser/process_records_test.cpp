#include "browser/process_records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/sha256.h"
#include "base/testing/temp_dir.h"
#include "browser/manager.h"
#include "browser/testing/kernel_process.h"

namespace wrenmoor::browser {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// Uses lstat, so a link reports its own mode and not its target's. If the call fails, the zeroed
// struct gives 0, which no expectation here accepts. The mask keeps the set-id and sticky bits, so
// an unexpected one also fails the comparison.
unsigned Mode(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ProfileDirectory, ConfinedToTheDataDirectory) {
  TempDir temp;
  // Prepared paths come back with links resolved, so the base is resolved too; otherwise a
  // temporary directory reached through a link would break the equality checks below.
  const fs::path data = NormalizeLarkspireDataDirectory(temp / "data");
  fs::create_directories(data);
  fs::create_directories(temp / "outside");
  // Two links with opposite outcomes: "escape" leads out of the data directory, while "linked"
  // points at a directory inside it.
  fs::create_directory_symlink(temp / "outside", data / "escape");
  fs::create_directory_symlink(data / "profiles", data / "linked");
  fs::create_directories(data / "profiles");
  std::ofstream(data / "file") << "x";

  struct Case {
    std::string dir;
    std::string error;
  };
  // The data directory itself is refused, so a profile must lie strictly below it; "/profiles/.."
  // cleans to that same directory. "escape/p" fails because it resolves outside, whereas "escape"
  // alone fails for being a link as the last component.
  const Case cases[] = {
      {"", "Larkspire 环境目录必须是绝对路径"},
      {"relative/p", "Larkspire 环境目录必须是绝对路径"},
      {data.string(), "Larkspire 环境目录必须位于应用数据目录内"},
      {data.string() + "/profiles/..", "Larkspire 环境目录必须位于应用数据目录内"},
      {(fs::path(temp.path()) / "outside" / "p").string(), "Larkspire 环境目录必须位于应用数据目录内"},
      {(data / "escape" / "p").string(), "Larkspire 环境目录必须位于应用数据目录内"},
      {(data / "escape").string(), "Larkspire 环境目录不能是符号链接"},
      {(data / "file").string(), "Larkspire 环境目录不能经过符号链接或普通文件"},
  };
  for (const auto& c : cases) {
    auto prepared = PrepareLarkspireProfileDirectory(data, c.dir);
    ASSERT_FALSE(prepared) << c.dir;
    EXPECT_EQ(prepared.error().message(), c.error) << c.dir;
  }
  // A link inside the data directory resolves to its target there.
  auto linked = PrepareLarkspireProfileDirectory(data, (data / "linked" / "a").string());
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(*linked, data / "profiles" / "a");

  // The missing parent "new" is created along with "deep", and the trailing slash is absent from
  // the prepared path. This matters because the lock file's name is a hash of that path's text.
  auto created = PrepareLarkspireProfileDirectory(data, (data / "profiles" / "new" / "deep").string() + "/");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, data / "profiles" / "new" / "deep");
  EXPECT_EQ(Mode(*created), 0700u);
}

TEST(ProcessDirectory, PreparedPrivateAndRefusedWhenNotADirectory) {
  TempDir temp;
  // An Error tests true when it holds a failure, so ASSERT_FALSE asks for success here. A Result
  // works the other way round and tests true when it holds a value.
  ASSERT_FALSE(PrepareLarkspireProcessDirectory(temp.path()));
  EXPECT_EQ(Mode(temp / "processes"), 0700u);
  ::chmod((temp / "processes").c_str(), 0755);
  // A directory that already exists with looser permissions is tightened back to 0700, not just
  // accepted.
  ASSERT_FALSE(PrepareLarkspireProcessDirectory(temp.path()));
  EXPECT_EQ(Mode(temp / "processes"), 0700u);

  TempDir other;
  // The link's target is a valid 0700 directory, so the refusal can only come from the link
  // itself.
  fs::create_directory_symlink(temp / "processes", other / "processes");
  auto err = PrepareLarkspireProcessDirectory(other.path());
  EXPECT_EQ(err.message(), "Larkspire 进程记录目录必须是普通目录: " + (other / "processes"));
}

TEST(ProfileLock, ExcludesOtherProcessesUntilClosed) {
  TempDir temp;
  LarkspireManager manager(temp / "data");
  ASSERT_FALSE(manager.construction_error());
  auto dir = manager.PrepareProfileDirectory(manager.data_dir().string() + "/profiles/p1");
  ASSERT_TRUE(dir);
  auto lock = manager.AcquireProfileLock(*dir);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(::fcntl(lock->get(), F_GETFD) & FD_CLOEXEC);
  // The lock file sits among the process records, not in the profile, and is named after the
  // SHA-256 of the prepared path. Two spellings of one directory therefore share a lock only if
  // both are prepared first.
  const fs::path file = manager.data_dir() / "processes" / (base::Sha256Hex(dir->native()) + ".lock");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(fs::file_size(file), 0u);

  // The flock command tries the lock from a separate process and, with -n, fails at once instead
  // of waiting. The later checks that expect 0 also show that the command itself works, so a
  // non-zero status here means the lock was held.
  const std::string other_process = "flock -n -x '" + file.string() + "' true";
  EXPECT_NE(std::system(other_process.c_str()), 0);
  // The second attempt comes from the same process and must still fail: the lock belongs to the
  // open file, not to the process.
  auto second = manager.AcquireProfileLock(*dir);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error() == ErrLarkspireProfileRunning);
  EXPECT_EQ(second.error().message(), "Larkspire 环境已启动");

  lock->reset();
  EXPECT_EQ(std::system(other_process.c_str()), 0);
  // The release function is called twice below because a repeated close could hit a descriptor
  // number that has since been given to another file.
  auto release = AcquireLarkspireProfileDataLock(temp / "data", *dir);
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_NE(std::system(other_process.c_str()), 0);
  (*release)();
  (*release)();
  EXPECT_EQ(std::system(other_process.c_str()), 0);

  // The link lies inside the data directory and leads to a usable profile whose lock is free by
  // now, so only its being a link can cause the refusal.
  const fs::path link = fs::path(temp.path()) / "data" / "profiles" / "link";
  fs::create_directory_symlink(*dir, link);
  auto via_link = AcquireLarkspireProfileDataLock(temp / "data", link);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().message(), "Larkspire 环境目录必须是普通目录");

  // With a directory in the lock file's place, the error must differ from the "already running"
  // one, since no other holder exists.
  fs::remove(file);
  fs::create_directory(file);
  auto not_file = manager.AcquireProfileLock(*dir);
  ASSERT_FALSE(not_file);
  EXPECT_EQ(not_file.error().message(), "Larkspire 进程锁必须是普通文件");
}

TEST(ProcessRecord, CompactJsonInKeyOrderReplacedWhole) {
  TempDir temp;
  LarkspireManager manager(temp.path());
  LarkspireProcessRecord record;
  record.profile_id = "p1";
  record.profile_dir = "/d/p1";
  record.executable = "/k/chrome_156/larkspire";
  record.pid = 42;
  record.identity = "42:10:500";
  // 1700000000 seconds is 2023-11-14T22:13:20 UTC; the nanoseconds must survive as all nine digits
  // in the JSON below.
  record.started_at = base::Time::Unix(1700000000, 123456789);
  record.proxy_key = "direct";
  record.proxy_label = "Direct";
  ASSERT_FALSE(manager.WriteRecord(record));
  const fs::path path = manager.RecordPath("p1");
  // Hashing the id keeps the file name at a fixed length and free of separators, whatever
  // characters the id contains.
  EXPECT_EQ(path.filename().string(), base::Sha256Hex("p1") + ".json");
  // Session id, proxy id and relay are empty at this point and marked kOmitEmpty, so their keys
  // are missing altogether. The remaining keys follow the order of the JsonFields tuple.
  EXPECT_EQ(base::ReadFile(path).value(),
            R"({"profile_id":"p1","profile_dir":"/d/p1","executable":"/k/chrome_156/larkspire","pid":42,)"
            R"("identity":"42:10:500","started_at":"2023-11-14T22:13:20.123456789Z","proxy_key":"direct",)"
            R"("proxy_label":"Direct"})");
  EXPECT_EQ(Mode(path), 0600u);

  record.session_id = "s1";
  // The relay's stats_path is left empty: it is omitted on writing and must read back as empty for
  // the equality check to hold.
  record.relay = LarkspireRelayRecord{7, "7:1:2", "/w", 1080, 2000, std::string(64, 'a'), "/p/.relay-1.json", ""};
  ASSERT_FALSE(manager.WriteRecord(record));
  auto back = manager.ReadRecord("p1");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, record);
  EXPECT_NE(base::ReadFile(path).value().find(R"("relay":{"pid":7,"identity":"7:1:2","executable":"/w",)"
                                              R"("proxy_port":1080,"control_port":2000,"token":"aaaa)"),
            std::string::npos);
  // After a successful write the temporary has been renamed over the record, so none may remain in
  // the directory.
  for (const auto& entry : fs::directory_iterator(manager.data_dir() / "processes")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".process-"));
  }
  // Without a separator, "p1" with "s1" and "p" with "1s1" would hash alike. The explicit length 5
  // (2 + 1 + 2) keeps the string from ending at the NUL.
  std::string pending = manager.PendingTrafficRecordPath(record).filename().string();
  // One name per session; the NUL byte separates the two inside the digest.
  EXPECT_EQ(pending, ".pending-" + base::Sha256Hex(std::string("p1\0s1", 5)) + ".json");
  ASSERT_FALSE(manager.WriteRecord(record));
  // The same record is stored under both names, so a session's pending copy can outlive a later
  // overwrite of the profile's main record.
  ASSERT_FALSE(WriteLarkspireProcessRecord(manager.PendingTrafficRecordPath(record), record));
  auto kept = ReadLarkspireProcessRecord(manager.data_dir() / "processes" / pending);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->session_id, "s1");
  // A missing record must be distinguishable from an unreadable one, hence the check on the
  // error's kind.
  EXPECT_TRUE(manager.ReadRecord("other").error().Is(base::ErrNotExist));
}

// Builds a record that matches the given process in pid, identity and executable, so a test can
// spoil one property at a time. The profile directory is passed separately because it is compared
// with the process's arguments.
LarkspireProcessRecord RecordOf(const NativeIdentity& process, const fs::path& profile_dir) {
  LarkspireProcessRecord record;
  record.profile_id = "p";
  record.profile_dir = profile_dir.string();
  record.pid = process.pid;
  record.identity = process.identity;
  record.executable = process.executable;
  return record;
}

TEST(ProcessState, ClassificationTable) {
  // The argument ends in a slash and the record's directory does not; they still match because
  // paths are compared after cleaning.
  NativeIdentity live{42, "/k/larkspire", {"/k/larkspire", "--user-data-dir=/d/p/"}, "42:1:2"};
  const LarkspireProcessRecord record = RecordOf(live, "/d/p");
  const base::Error other = base::Error::New("permission denied");
  struct Case {
    std::string name;
    NativeIdentity inspected;
    base::Error error;
    std::function<void(LarkspireProcessRecord&)> edit;
    LarkspireProcessState want;
  };
  using S = LarkspireProcessState;
  // Stands for an inspection that got the identity but neither executable nor arguments.
  const NativeIdentity identity_only{42, "", {}, "42:1:2"};
  // The identity decides first: a different one means gone even when inspection failed. With a
  // matching identity, a failure other than "no such process" gives unknown, while an empty
  // executable without any error gives gone.
  const Case cases[] = {
      {"running", live, {}, nullptr, S::kRunning},
      {"pid 0", live, {}, [](auto& r) { r.pid = 0; }, S::kGone},
      {"no identity", live, {}, [](auto& r) { r.identity.clear(); }, S::kGone},
      {"no profile dir", live, {}, [](auto& r) { r.profile_dir.clear(); }, S::kGone},
      {"no such process", {}, ErrNoSuchProcess, nullptr, S::kGone},
      {"reused pid", {42, "/k/larkspire", live.arguments, "42:9:9"}, {}, nullptr, S::kGone},
      {"reused pid, arguments unreadable", {42, "", {}, "42:9:9"}, other, nullptr, S::kGone},
      {"other executable", {42, "/bin/other", live.arguments, "42:1:2"}, {}, nullptr, S::kGone},
      {"arguments unreadable", identity_only, other, nullptr, S::kUnknown},
      {"no executable", identity_only, {}, nullptr, S::kGone},
      {"no user data dir", {42, "/k/larkspire", {"/k/larkspire"}, "42:1:2"}, {}, nullptr, S::kGone},
      {"other user data dir", {42, "/k/larkspire", {"x", "--user-data-dir=/d/q"}, "42:1:2"}, {}, nullptr, S::kGone},
      {"cleaned paths", {42, "/k/./larkspire", {"x", "--user-data-dir=/d//p"}, "42:1:2"}, {}, nullptr, S::kRunning},
  };
  for (const auto& c : cases) {
    // Each row edits its own copy, so one row's change cannot leak into the next.
    LarkspireProcessRecord r = record;
    if (c.edit) c.edit(r);
    EXPECT_EQ(ClassifyLarkspireProcessState(c.inspected, c.error, r), c.want) << c.name;
  }
}

// A kernel may set its own process title: its arguments then come back
// joined by spaces, as one string or split again at spaces that were inside
// values.
TEST(ProcessState, KernelRecognisedInEveryFormOfItsArguments) {
  struct Case {
    std::string name;
    std::string profile_dir;
    std::vector<std::string> arguments;
    LarkspireProcessState want;
  };
  using S = LarkspireProcessState;
  const std::string ua = "--user-agent=Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36";
  const Case cases[] = {
      {"separate arguments", "/d/p", {"/k/larkspire", "--user-data-dir=/d/p", ua}, S::kRunning},
      {"one joined title", "/d/p", {"/k/larkspire --headless --user-data-dir=/d/p --no-first-run"}, S::kRunning},
      {"joined title ending in the directory", "/d/p", {"/k/larkspire --user-data-dir=/d/p"}, S::kRunning},
      {"joined title with spaces inside a value",
       "/d/p",
       {"/k/larkspire " + ua + " --user-data-dir=/d/p"},
       S::kRunning},
      {"joined title with a trailing slash", "/d/p", {"/k/larkspire --user-data-dir=/d/p/ --mute-audio"}, S::kRunning},
      {"joined title split again at spaces",
       "/d/p",
       {"/k/larkspire", "--user-agent=Mozilla/5.0", "(X11;", "--user-data-dir=/d/p"},
       S::kRunning},
      {"path with a space", "/d/my profiles/p", {"/k/larkspire", "--user-data-dir=/d/my profiles/p"}, S::kRunning},
      {"joined title, path with a space",
       "/d/my profiles/p",
       {"/k/larkspire " + ua + " --user-data-dir=/d/my profiles/p --no-first-run"},
       S::kRunning},
      {"joined title of another directory", "/d/p", {"/k/larkspire --user-data-dir=/d/q --no-first-run"}, S::kGone},
      {"joined title of a longer directory", "/d/p", {"/k/larkspire --user-data-dir=/d/p2"}, S::kGone},
      {"joined title of a directory below", "/d/p", {"/k/larkspire --user-data-dir=/d/p/x"}, S::kGone},
      {"directory inside another value", "/d/p", {"/k/larkspire --note=--user-data-dir=/d/p"}, S::kGone},
      {"path with a space, only its start given", "/d/my profiles/p", {"/k/larkspire --user-data-dir=/d/my"}, S::kGone},
  };
  for (const auto& c : cases) {
    const NativeIdentity inspected{42, "/k/larkspire", c.arguments, "42:1:2"};
    const LarkspireProcessRecord record = RecordOf(inspected, c.profile_dir);
    EXPECT_EQ(ClassifyLarkspireProcessState(inspected, {}, record), c.want) << c.name;
  }
}

TEST(ProcessState, LiveZombieAndReusedKernels) {
  TempDir temp;
  const fs::path profile = temp / "p";
  testing::KernelProcess kernel;
  std::string error;
  ASSERT_TRUE(kernel.Start(testing::FakeKernelPath(), profile, {}, &error)) << error;
  auto inspected = InspectLarkspireNativeProcess(kernel.pid());
  ASSERT_FALSE(inspected.error) << inspected.error.message();
  EXPECT_EQ(inspected.process.executable, testing::FakeKernelPath().string());
  EXPECT_EQ(inspected.process.arguments.at(1), "--user-data-dir=" + profile.string());
  LarkspireProcessRecord record = RecordOf(inspected.process, profile);
  EXPECT_EQ(ObserveLarkspireProcess(record), LarkspireProcessState::kRunning);
  EXPECT_TRUE(LarkspireNativePIDAlive(kernel.pid()));

  // The same pid with another start time, and another profile directory.
  LarkspireProcessRecord reused = record;
  // Keeps the pid part and changes only the start time, as when the system hands the pid to a new
  // process.
  reused.identity = std::to_string(kernel.pid()) + ":1:0";
  EXPECT_EQ(ObserveLarkspireProcess(reused), LarkspireProcessState::kGone);
  LarkspireProcessRecord elsewhere = record;
  elsewhere.profile_dir = temp / "q";
  EXPECT_EQ(ObserveLarkspireProcess(elsewhere), LarkspireProcessState::kGone);

  // Terminating records that do not classify as running signals nothing.
  ASSERT_FALSE(TerminateLarkspireNativeProcess(true, reused));
  ASSERT_FALSE(TerminateLarkspireNativeProcess(true, elsewhere));
  ::usleep(20'000);
  EXPECT_EQ(ObserveLarkspireProcess(record), LarkspireProcessState::kRunning);

  // The recorded kernel itself: its whole group ends, and becomes a zombie
  // until reaped, which classifies as gone.
  ASSERT_FALSE(TerminateLarkspireNativeProcess(false, record));
  // The signal takes effect asynchronously, so the state is polled for up to 5 seconds. The check
  // after the loop is what fails if the deadline passes first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ObserveLarkspireProcess(record) != LarkspireProcessState::kGone &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ObserveLarkspireProcess(record), LarkspireProcessState::kGone);
  // The zombie still occupies its pid, yet inspection reports it as no such process.
  EXPECT_TRUE(InspectLarkspireNativeProcess(kernel.pid()).error.Is(ErrNoSuchProcess));
  kernel.Stop();
  EXPECT_FALSE(LarkspireNativePIDAlive(record.pid));
  // Terminating a kernel that is already gone counts as success, so callers need not check first.
  EXPECT_FALSE(TerminateLarkspireNativeProcess(true, record));
}

TEST(ProcessState, GroupMembersOfALeader) {
  // A leader with one child in its group, standing in for a kernel's helpers.
  auto leader = SpawnInOwnGroup("/bin/sh", {"sh", "-c", "sleep 30 & wait"});
  ASSERT_TRUE(leader) << leader.error().message();
  // Cleans up even when an assertion returns early. The negative pid signals the whole group,
  // which includes the sleep child, and waitpid then reaps the leader.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{*leader};
  EXPECT_EQ(::getpgid(*leader), *leader);
  std::vector<NativeIdentity> members;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Until the forked child has become the sleep program.
  while ((members.empty() || members[0].arguments.size() != 2) && std::chrono::steady_clock::now() < deadline) {
    // Between fork and exec the child still shows the shell's three arguments; two arguments mean
    // that sleep has taken over. The leader is not listed among its own members.
    members = LarkspireNativeGroupMembers(*leader);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(members.size(), 1u);
  EXPECT_NE(members[0].pid, *leader);
  EXPECT_EQ(members[0].arguments, (std::vector<std::string>{"sleep", "30"}));
  const int child = members[0].pid;
  // A member whose identity no longer matches is spared.
  auto changed = members;
  // Same pid, different identity: this is how a reused pid would look, and it must not be killed.
  changed[0].identity += "0";
  TerminateLarkspireNativeMembers(changed);
  ::usleep(20'000);
  EXPECT_TRUE(InspectLarkspireNativeProcess(child).error.ok());
  TerminateLarkspireNativeMembers(members);
  const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (InspectLarkspireNativeProcess(child).error.ok() && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(InspectLarkspireNativeProcess(child).error.Is(ErrNoSuchProcess));
}

TEST(ProcessState, IdentityTextAndKernelVersion) {
  // 1234 ticks at 100 per second are 12 seconds and 34 ticks, and 34 ticks are 340000
  // microseconds.
  EXPECT_EQ(NativeIdentityText(7, 100 * 12 + 34), "7:12:340000");
  auto self = InspectLarkspireNativeProcess(static_cast<int>(::getpid()));
  ASSERT_FALSE(self.error);
  EXPECT_EQ(self.process.executable, OwnExecutable().value().string());
  EXPECT_EQ(InspectLarkspireNativeProcess(static_cast<int>(::getpid())).process.identity, self.process.identity);
  EXPECT_TRUE(InspectLarkspireNativeProcess(0).error.Is(ErrNoSuchProcess));
  // 1 << 30 is above the highest pid Linux can assign, so it can never belong to a live process.
  EXPECT_TRUE(InspectLarkspireNativeProcess(1 << 30).error.Is(ErrNoSuchProcess));

  // The last matching component wins, so 150 beats 140. A leading zero or missing digits gives an
  // empty result, and "chromium" lacks the underscore.
  const std::pair<const char*, const char*> versions[] = {
      {"/data/browsers/larkspire/chrome_142/larkspire", "142"},
      {"/a/chrome_140/b/chrome_150/x", "150"},
      {"/a/chrome_0142/x", ""},
      {"/a/chrome_/x", ""},
      {"/usr/bin/chromium", ""},
      {"chrome_156", "156"},
  };
  for (auto [path, want] : versions) EXPECT_EQ(LarkspireNativeKernelVersion(path), want) << path;
}

TEST(ProcessState, ManagerProfilePIDsOnlyForRunningRecords) {
  TempDir temp;
  LarkspireManager manager(temp.path());
  // Registers a bare record without starting anything; the pid serves only as a key for the probe
  // below.
  auto add = [&](std::string id, std::int64_t pid) {
    auto process = std::make_shared<LarkspireProcess>();
    process->record.profile_id = std::move(id);
    process->record.pid = pid;
    manager.Register(process);
  };
  add("running", 10);
  add("gone", 11);
  add("unknown", 12);
  add("starting", 0);
  // The probe calls pid 0 running on purpose: "starting" must then be left out because it has no
  // pid yet, not because of its state.
  manager.SetProcessStateProbe([](const LarkspireProcessRecord& r) {
    if (r.pid == 10) return LarkspireProcessState::kRunning;
    if (r.pid == 11) return LarkspireProcessState::kGone;
    return r.pid == 0 ? LarkspireProcessState::kRunning : LarkspireProcessState::kUnknown;
  });
  const std::vector<std::string> ids = {"running", "gone", "unknown", "starting", "absent"};
  EXPECT_EQ(manager.ProfilePIDs(ids), (std::map<std::string, std::int32_t>{{"running", 10}}));
  manager.Unregister("running");
  EXPECT_TRUE(manager.ProfilePIDs(ids).empty());
}

}  // namespace
}  // namespace wrenmoor::browser
