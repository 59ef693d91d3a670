#include "startup/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <mutex>

#include "base/files.h"
#include "db/repair.h"

extern char** environ;

namespace wrenmoor::startup {

const base::Error ErrNoDisplay = base::Error::New("no graphical display is available");

namespace {

std::mutex& DialogsMutex() {
  static std::mutex mu;
  return mu;
}

StartupDialogs& Dialogs() {
  static StartupDialogs dialogs;
  return dialogs;
}

StartupDialogs CurrentDialogs() {
  std::lock_guard lock(DialogsMutex());
  return Dialogs();
}

}  // namespace

void SetStartupDialogs(StartupDialogs dialogs) {
  std::lock_guard lock(DialogsMutex());
  Dialogs() = std::move(dialogs);
}

base::Error ShowStartupMessage(const std::string& title, const std::string& message, const std::string& button) {
  const StartupDialogs dialogs = CurrentDialogs();
  if (!dialogs.show) return ErrNoDisplay;
  return dialogs.show(title, message, button);
}

base::Result<bool> PromptStartupDatabaseRepair(const std::string& message) {
  const StartupDialogs dialogs = CurrentDialogs();
  if (!dialogs.prompt_repair) return base::Fail(ErrNoDisplay);
  return dialogs.prompt_repair(message);
}

base::Error RestartDesktopProcess(const std::vector<std::string>& args) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return base::Error::New("cannot find executable path");
  exe[n] = '\0';
  std::vector<char*> argv;
  argv.push_back(exe);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::PathError("start", exe, rc);
  return {};
}

StartupOperations DefaultStartupOperations(std::vector<std::string> args) {
  StartupOperations ops;
  ops.show = ShowStartupMessage;
  ops.prompt_repair = PromptStartupDatabaseRepair;
  ops.repair = [](const std::string& data_dir) { return db::Repair(data_dir); };
  ops.restart = [args = std::move(args)] { return RestartDesktopProcess(args); };
  ops.report = [](const std::string& data_dir, const base::Error& err) {
    ReportStartupFailure(data_dir, err, ShowStartupMessage);
  };
  return ops;
}

}  // namespace wrenmoor::startup
