#include "extension/testing/pack.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace wrenmoor::extension::testing {

namespace fs = std::filesystem;

base::Result<fs::path> PackWithChromium(const fs::path& source, const fs::path& work_dir) {
  std::error_code ec;
  fs::create_directories(work_dir, ec);
  const std::vector<std::string> argv = {"chromium",
                                         "--headless=new",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--user-data-dir=" + (work_dir / "profile").string(),
                                         "--pack-extension=" + source.string()};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Its own temporary files go to the work directory.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TMPDIR=")) env_storage.emplace_back(*e);
  }
  env_storage.push_back("TMPDIR=" + work_dir.string());
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);

  // Its helpers go into a process group of its own, stopped with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "chromium", &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return base::Fail(base::Error::New("start chromium: " + std::string(std::strerror(spawned))));
  int status = 0;
  const bool reaped = ::waitpid(pid, &status, 0) == pid;
  ::kill(-pid, SIGKILL);
  if (!reaped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(base::Error::New("chromium --pack-extension failed"));
  }
  fs::path crx = source;
  crx += ".crx";
  if (!fs::exists(crx)) return base::Fail(base::Error::New("chromium wrote no package"));
  return crx;
}

}  // namespace wrenmoor::extension::testing
