#include "base/files.h"

#include "base/testing/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

namespace wrenmoor::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  static std::string Slurp(const fs::path& p) {
    auto r = ReadFile(p);
    return r ? *r : "<" + r.error().message() + ">";
  }
  static void Put(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
  static unsigned ModeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::size_t Entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  base::testing::TempDir tmp_{"wrenmoor-files"};
  fs::path dir_ = tmp_.path();
};

TEST_F(FilesTest, PathErrorTextAndIdentity) {
  Error e = PathError("open", "/nope", ENOENT);
  EXPECT_EQ(e.message(), "open /nope: no such file or directory");
  EXPECT_TRUE(e.Is(ErrNotExist));
  ASSERT_NE(e.As<ErrnoDetail>(), nullptr);
  EXPECT_EQ(e.As<ErrnoDetail>()->errnum, ENOENT);
  EXPECT_TRUE(PathError("mkdir", "/x", EEXIST).Is(ErrExist));
}

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesWithPrivateMode) {
  const fs::path p = dir_ / "config.json";
  ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(p, "one").ok());
  EXPECT_EQ(Slurp(p), "one");
  EXPECT_EQ(ModeOf(p), 0600u);
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(p, "two").ok());
  EXPECT_EQ(Slurp(p), "two");
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(Entries(), 1u) << "no temporary file is left behind";
}

TEST_F(FilesTest, AtomicWriteInterruptedBeforeRenameKeepsOldFile) {
  const fs::path p = dir_ / "state";
  ASSERT_TRUE(WriteFileAtomic(p, "old content").ok());
  const Error stop = Error::New("stop");
  AtomicWriteOptions opts;
  fs::path seen_temp;
  opts.before_rename = [&](const fs::path& temp) {
    seen_temp = temp;
    EXPECT_EQ(Slurp(temp), "new content") << "the temporary file is complete before the rename";
    return stop;
  };
  Error err = WriteFileAtomic(p, "new content", opts);
  EXPECT_TRUE(err.Is(stop));
  EXPECT_EQ(Slurp(p), "old content");
  EXPECT_FALSE(fs::exists(seen_temp)) << "the temporary file is removed";

  // A process that dies between writing and renaming leaves the old file.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    AtomicWriteOptions die;
    die.before_rename = [](const fs::path&) -> Error { ::_exit(7); };
    (void)WriteFileAtomic(p, "torn", die);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(Slurp(p), "old content");
}

TEST_F(FilesTest, ReadAtMostStopsOneBytePastTheLimit) {
  const fs::path p = dir_ / "data";
  Put(p, std::string(100, 'x'));
  struct Case {
    std::size_t limit;
    std::size_t hint;
    std::size_t read;
  } cases[] = {{200, 100, 100}, {100, 100, 100}, {99, 100, 100}, {10, 0, 11}, {150, 0, 100}, {0, 5, 1}};
  for (const auto& c : cases) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    auto bytes = ReadAtMost(fd.get(), c.limit, c.hint, p);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    EXPECT_EQ(bytes->size(), c.read) << c.limit << " " << c.hint;
  }
  UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(ReadAtMost(dir.get(), 10, 0, dir_).error().message(), "read " + dir_.string() + ": is a directory");
}

TEST_F(FilesTest, PlantedSymlinksAreRefusedOnWrite) {
  const fs::path outside = dir_ / "outside";
  Put(outside, "precious");
  const fs::path link = dir_ / "link";
  fs::create_symlink(outside, link);

  Error w = WriteFileAtomic(link, "overwritten");
  EXPECT_TRUE(w.Is(ErrSymlink)) << w.message();
  auto lock = FileLock::TryLock(link);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().Is(ErrSymlink));
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "dirlink");
  EXPECT_TRUE(MakeDirs(dir_ / "dirlink").Is(ErrSymlink));
  EXPECT_EQ(Slurp(outside), "precious");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(FilesTest, MakeDirsCreatesPrivateParents) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep).ok());
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_TRUE(MakeDirs(deep).ok()) << "an existing directory is fine";
  Put(dir_ / "file", "x");
  EXPECT_FALSE(MakeDirs(dir_ / "file").ok());
}

TEST_F(FilesTest, OpenBeneathStaysInsideTheRoot) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "sub");
  Put(root / "sub" / "f", "inside");
  Put(dir_ / "secret", "outside");
  fs::create_symlink(dir_ / "secret", root / "filelink");
  fs::create_directory_symlink(dir_, root / "dirlink");

  struct Case {
    std::string rel;
    int flags;
    const Error* err;  // nullptr: opens
  } cases[] = {
      {"sub/f", O_RDONLY, nullptr},
      {"./sub/./f", O_RDONLY, nullptr},
      {"sub/new", O_WRONLY | O_CREAT | O_EXCL, nullptr},
      {"sub", O_RDONLY | O_DIRECTORY, nullptr},
      {"", O_RDONLY | O_DIRECTORY, nullptr},
      {"../secret", O_RDONLY, &ErrOutsideRoot},
      {"sub/../../secret", O_RDONLY, &ErrOutsideRoot},
      {(dir_ / "secret").string(), O_RDONLY, &ErrOutsideRoot},
      {"filelink", O_RDONLY, &ErrSymlink},
      {"filelink", O_WRONLY | O_CREAT | O_TRUNC, &ErrSymlink},
      {"dirlink/secret", O_RDONLY, &ErrSymlink},
      {"missing", O_RDONLY, &ErrNotExist},
  };
  for (bool walk : {false, true}) {
    for (const auto& c : cases) {
      fs::remove(root / "sub" / "new");
      UniqueFd rootfd(::open(root.c_str(), O_PATH | O_DIRECTORY));
      auto r = walk ? detail::OpenBeneathByWalk(rootfd.get(), c.rel, c.flags, 0600)
                    : OpenBeneath(rootfd.get(), c.rel, c.flags);
      if (!c.err) {
        EXPECT_TRUE(r.has_value()) << (walk ? "walk " : "") << c.rel << ": " << r.error().message();
      } else {
        ASSERT_FALSE(r.has_value()) << (walk ? "walk " : "") << c.rel;
        EXPECT_TRUE(r.error().Is(*c.err)) << (walk ? "walk " : "") << c.rel << ": " << r.error().message();
      }
    }
  }
  EXPECT_EQ(Slurp(dir_ / "secret"), "outside");
}

TEST_F(FilesTest, RenameNoReplaceNeverClobbers) {
  Put(dir_ / "a", "A");
  Put(dir_ / "b", "B");
  Error err = RenameNoReplace(dir_ / "a", dir_ / "b");
  EXPECT_TRUE(err.Is(ErrExist)) << err.message();
  EXPECT_EQ(Slurp(dir_ / "a"), "A");
  EXPECT_EQ(Slurp(dir_ / "b"), "B");
  ASSERT_TRUE(RenameNoReplace(dir_ / "a", dir_ / "c").ok());
  EXPECT_EQ(Slurp(dir_ / "c"), "A");
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(FilesTest, RemoveTreeAtNeverFollowsLinks) {
  const fs::path outside = dir_ / "outside", root = dir_ / "root";
  fs::create_directories(outside / "kept");
  Put(outside / "kept" / "file", "keep me");
  fs::create_directories(root / "tree" / "a" / "b");
  Put(root / "tree" / "a" / "b" / "file", "x");
  fs::create_directory_symlink(outside, root / "tree" / "a" / "to-outside");
  fs::create_symlink(outside / "kept" / "file", root / "tree" / "file-link");
  fs::create_directory_symlink(outside, root / "dir-link");
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root_fd.valid());

  ASSERT_TRUE(RemoveTreeAt(root_fd.get(), "tree", root / "tree").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "tree")));
  // A link named directly is removed itself.
  ASSERT_TRUE(RemoveTreeAt(root_fd.get(), "dir-link", root / "dir-link").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dir-link")));
  EXPECT_EQ(Slurp(outside / "kept" / "file"), "keep me");

  Error err = RemoveTreeAt(root_fd.get(), "missing", root / "missing");
  EXPECT_TRUE(err.Is(ErrNotExist)) << err.message();
}

TEST_F(FilesTest, DirectoryListingSeesEveryEntryOnce) {
  struct Entry {
    std::string name;
    unsigned char type;
    bool operator<(const Entry& o) const { return name < o.name; }
  };
  std::vector<Entry> many;
  // More names than one read of the directory returns.
  for (int i = 0; i < 400; ++i) many.push_back({std::string(100, 'n') + std::to_string(i), DT_REG});
  std::sort(many.begin(), many.end());
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> fill;
    std::vector<Entry> want;   // sorted; DT_UNKNOWN from the file system also passes
    bool read_before = false;  // the handle was listed to its end first
  };
  const std::vector<Case> cases = {
      {"empty", [](const fs::path&) {}, {}},
      {"kinds",
       [](const fs::path& d) {
         Put(d / "file", "x");
         fs::create_directory(d / "sub");
         fs::create_symlink("sub", d / "link");
         fs::create_symlink("missing", d / "dangling");
         fs::create_directory(d / ".hidden");
       },
       {{".hidden", DT_DIR}, {"dangling", DT_LNK}, {"file", DT_REG}, {"link", DT_LNK}, {"sub", DT_DIR}}},
      {"many",
       [&](const fs::path& d) {
         for (const auto& e : many) Put(d / e.name, "");
       },
       many},
      {"handle read before", [](const fs::path& d) { Put(d / "only", ""); }, {{"only", DT_REG}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir_ / c.name;
    fs::create_directory(d);
    c.fill(d);
    UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    if (c.read_before) {
      ASSERT_TRUE(ForEachDirEntry(fd.get(), d, "readdir", [](auto, auto) { return true; }).ok());
    }
    std::vector<Entry> got;
    Error err = ForEachDirEntry(fd.get(), d, "readdir", [&](std::string_view name, unsigned char type) {
      got.push_back({std::string(name), type});
      return true;
    });
    ASSERT_TRUE(err.ok()) << err.message();
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name);
      EXPECT_TRUE(got[i].type == c.want[i].type || got[i].type == DT_UNKNOWN) << got[i].name;
    }
    auto any = DirHasEntries(fd.get(), d, "readdir");
    ASSERT_TRUE(any) << any.error().message();
    EXPECT_EQ(*any, !c.want.empty());
  }
}

TEST_F(FilesTest, DirectoryListingStopsWhenAskedAndReportsFailedReads) {
  for (const char* name : {"a", "b", "c"}) Put(dir_ / name, "");
  UniqueFd dir_fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir_fd.valid());
  int calls = 0;
  ASSERT_TRUE(ForEachDirEntry(dir_fd.get(), dir_, "readdir", [&](auto, auto) {
                ++calls;
                return false;
              }).ok());
  EXPECT_EQ(calls, 1);

  // A handle that is not a directory: the failure names the caller's
  // operation and path.
  UniqueFd file_fd(::open((dir_ / "a").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file_fd.valid());
  calls = 0;
  Error err = ForEachDirEntry(file_fd.get(), "shown/name", "readdirent", [&](auto, auto) {
    ++calls;
    return true;
  });
  EXPECT_EQ(err.message(), "readdirent shown/name: not a directory");
  ASSERT_NE(err.As<ErrnoDetail>(), nullptr);
  EXPECT_EQ(err.As<ErrnoDetail>()->errnum, ENOTDIR);
  EXPECT_EQ(calls, 0);
  auto any = DirHasEntries(file_fd.get(), "shown/name", "readdirent");
  ASSERT_FALSE(any);
  EXPECT_EQ(any.error().message(), "readdirent shown/name: not a directory");
}

TEST_F(FilesTest, LocksExcludeEachOther) {
  const fs::path p = dir_ / "profile.lock";
  auto first = FileLock::TryLock(p);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ModeOf(p), 0600u);
  auto second = FileLock::TryLock(p);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrLocked)) << second.error().message();
  first->Unlock();
  auto third = FileLock::TryLock(p);
  EXPECT_TRUE(third);
  third->Unlock();
  auto s1 = FileLock::TryLock(p, FileLock::Mode::kShared);
  auto s2 = FileLock::TryLock(p, FileLock::Mode::kShared);
  EXPECT_TRUE(s1 && s2) << "shared holders coexist";
  EXPECT_TRUE(FileLock::TryLock(p).error().Is(ErrLocked));
}

TEST_F(FilesTest, TrashKeepsDataAndRecordsOrigin) {
  const fs::path trash = dir_ / "Trash";
  const fs::path victim = dir_ / "kernel 1%.bin";
  Put(victim, "v1");
  auto moved = MoveToTrashAt(victim, trash);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, trash / "files" / "kernel 1%.bin");
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_EQ(Slurp(*moved), "v1");
  std::string info = Slurp(trash / "info" / "kernel 1%.bin.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
  EXPECT_NE(info.find("Path=" + (dir_ / "kernel%201%25.bin").string() + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\nDeletionDate="), std::string::npos);
  EXPECT_EQ(ModeOf(trash / "files"), 0700u);

  Put(victim, "v2");
  auto again = MoveToTrashAt(victim, trash);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->filename(), "kernel 1%.bin.2");
  EXPECT_EQ(Slurp(*moved), "v1") << "an earlier trashed file is kept";

  fs::create_directories(dir_ / "runtime" / "bin");
  Put(dir_ / "runtime" / "bin" / "ffmpeg", "x");
  auto dir_moved = MoveToTrashAt(dir_ / "runtime", trash);
  ASSERT_TRUE(dir_moved);
  EXPECT_EQ(Slurp(*dir_moved / "bin" / "ffmpeg"), "x");
  EXPECT_TRUE(MoveToTrashAt(dir_ / "absent", trash).error().Is(ErrNotExist));
}

TEST_F(FilesTest, TrashOfTheItemsOwnFileSystem) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string keep = saved ? saved : "";
  const fs::path home = dir_ / "home";  // not there yet: its nearest parent decides
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  Put(dir_ / "item", "x");
  auto same = TrashDirectoryFor(dir_ / "item");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, home / "Trash");
  ASSERT_TRUE(MoveToTrash(dir_ / "item"));
  EXPECT_EQ(Slurp(home / "Trash" / "files" / "item"), "x");

  // Another file system (shared memory) gets the trash at its top.
  struct stat here {
  }, shm{};
  ASSERT_EQ(::stat(dir_.c_str(), &here), 0);
  ASSERT_EQ(::stat("/dev/shm", &shm), 0);
  char tmpl[] = "/dev/shm/wrenmoor-trash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path other = fs::path(tmpl) / "item";
  Put(other, "y");
  auto mounted = TrashDirectoryFor(other);
  ASSERT_TRUE(mounted) << mounted.error().message();
  const fs::path expected =
      here.st_dev == shm.st_dev ? home / "Trash" : fs::path("/dev/shm") / (".Trash-" + std::to_string(::getuid()));
  EXPECT_EQ(*mounted, expected);
  auto moved = MoveToTrash(other);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->parent_path(), expected / "files");
  EXPECT_EQ(Slurp(*moved), "y");
  fs::remove(*moved);
  fs::remove(expected / "info" / (moved->filename().string() + ".trashinfo"));
  fs::remove(tmpl);
  if (keep.empty()) {
    ::unsetenv("XDG_DATA_HOME");
  } else {
    ::setenv("XDG_DATA_HOME", keep.c_str(), 1);
  }
}

TEST_F(FilesTest, AppSupportDirFollowsXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  std::string keep = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(AppSupportDir(), fs::path("/data/home/Wrenmoor"));
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(AppSupportDir().filename(), "Wrenmoor");
  EXPECT_EQ(AppSupportDir().parent_path().filename(), "share");
  if (saved) {
    ::setenv("XDG_DATA_HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace wrenmoor::base
