#include "startup/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/module.h"
#include "base/sprintf.h"
#include "db/repair.h"
#include "gui/shell/startup_dialogs.h"
#include "locales/messages.h"

extern char** environ;

namespace wrenmoor::startup {

const base::Error ErrNoDisplay = base::Error::New("no graphical display is available");

namespace {

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The dialogs of the GUI library, loaded once: a start with nothing to show,
// or without any display to show it on, never maps Qt.
base::Result<const gui::StartupDialogEntries*> GuiDialogs() {
  if (!EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY") && !EnvSet("QT_QPA_PLATFORM")) {
    return base::Fail(ErrNoDisplay);
  }
  static const base::Result<const gui::StartupDialogEntries*> entries =
      base::ModuleEntries<gui::StartupDialogEntries>(gui::kGuiLibrary, gui::kStartupDialogsSymbol);
  return entries;
}

}  // namespace

base::Error ShowStartupMessage(const std::string& title, const std::string& message, const std::string& button) {
  auto dialogs = GuiDialogs();
  if (!dialogs) return dialogs.error();
  return (*dialogs)->show_alert(title, message, button);
}

base::Result<bool> PromptStartupDatabaseRepair(const std::string& message) {
  auto dialogs = GuiDialogs();
  if (!dialogs) return base::Fail(dialogs.error());
  // The message is Chinese only, and so are the title and the buttons.
  const locales::Messages m("zh-Hans");
  gui::StartupQuestion question{m.StartupFailureTitle(), message, "修复并重启", m.CommonCancel()};
  return (*dialogs)->ask(question);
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
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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
