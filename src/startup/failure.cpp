/*
 * Turns the error of a failed start into an alert, a log entry and an exit code.
 * HandleStartupFailure picks the way: a MigrationFailure goes to HandleMigrationFailure, a
 * database that needs repair goes through prompt, repair and restart in that order, and other
 * errors go to the report operation. The platform work comes in as functions, so these decisions
 * run without a desktop.
 */
#include "startup/failure.h"

#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/sprintf.h"
#include "db/errors.h"
#include "jsonutil/json.h"
#include "locales/current_locale.h"
#include "locales/messages.h"
#include "migrate/errors.h"
#include "startup/startup_log.h"
#include "startup/text_logger.h"

namespace wrenmoor::startup {

namespace fs = std::filesystem;

std::string MigrationLocale(const std::string& data_dir) {
  std::string locale = locales::CurrentLocale();
  // A missing or broken file, or a "locale" that is absent, empty or not a string, falls back to
  // the interface language, so bad settings cannot hold up the alert.
  auto text = base::ReadFile(fs::path(data_dir) / "ui-settings.json", 1 << 20);
  if (!text) return locale;
  auto doc = jsonutil::Parse(*text);
  if (!doc || !doc->is_object()) return locale;
  auto it = doc->find("locale");
  if (it != doc->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return locale;
}

std::string MigrationFailureMessage(const MigrationFailure& failure, const std::string& locale) {
  const locales::Messages m(locale);
  std::string message;
  if (failure.err.Is(migrate::ErrBrowsersRunning)) {
    if (failure.profile_labels.empty()) {
      message = m.MigrationRefusedBody();
    } else {
      std::string list;
      for (const std::string& label : failure.profile_labels) {
        if (!list.empty()) list += m.MigrationProfileListSeparator();
        list += label;
      }
      // With 3 labels for 5 browsers the list gains the total; with 3 for 3 it stays as it is.
      if (static_cast<std::int64_t>(failure.profile_labels.size()) < failure.profile_count) {
        list = m.MigrationRefusedMoreProfiles(list, failure.profile_count);
      }
      message = m.MigrationRefusedProfilesBody(list);
    }
  } else if (failure.err.Is(migrate::ErrRecoveryRequired)) {
    // This text already names the backup, so the backup paragraph is added only in the general
    // case below.
    message = m.MigrationRecoveryRequired(failure.result.backup_path);
  } else {
    message = m.MigrationFailedBody();
    if (!failure.result.backup_path.empty()) message += "\n\n" + m.MigrationBackupLocation(failure.result.backup_path);
  }
  if (!failure.log_path.empty()) message += "\n\n" + m.MigrationLogLocation(failure.log_path);
  return message;
}

int HandleMigrationFailure(const std::string& data_dir, const MigrationFailure& failure, const ShowMessage& show) {
  const std::string locale = MigrationLocale(data_dir);
  // Must come before the message is built, which takes its list from the labels read here.
  failure.ReadProfileLabels(data_dir, base::log::Default());
  const locales::Messages m(locale);
  const bool refused = failure.err.Is(migrate::ErrBrowsersRunning);
  const std::string title = refused ? m.MigrationRefusedTitle() : m.MigrationFailedTitle();
  if (auto err = show(title, MigrationFailureMessage(failure, locale), m.MigrationAcknowledge())) {
    // An alert that cannot be shown is only logged; the exit code still follows from the
    // migration's outcome.
    base::log::Error(base::Sprintf("显示迁移提示失败: %v", err));
  }
  return refused ? 0 : 1;
}

void ReportStartupFailure(const std::string& data_dir, const base::Error& err, const ShowMessage& show) {
  // An empty path means the entry could not be written, and the alert then asks the user to keep
  // the error text.
  const std::string log_path = RecordStartupFailure(data_dir, err);
  std::string message = "Wrenmoor 无法启动。\n\n" + err.message();
  if (!log_path.empty()) {
    message += "\n\n错误日志：" + log_path + "\n请将错误日志提供给开发者。";
  } else {
    message += "\n\n无法写入错误日志，请保留此错误信息。";
  }
  const locales::Messages m(locales::CurrentLocale());
  if (auto show_err = show(m.StartupFailureTitle(), message, m.MigrationAcknowledge())) {
    base::log::Error(base::Sprintf("显示启动错误提示失败: %v", show_err));
  }
}

int HandleStartupFailure(const std::string& data_dir, const base::Error& err, const StartupOperations& ops) {
  if (const auto* failure = err.As<MigrationFailure>()) return HandleMigrationFailure(data_dir, *failure, ops.show);
  if (!err.Is(db::ErrDatabaseRepairRequired)) {
    ops.report(data_dir, err);
    return 1;
  }
  // Recorded before the prompt, so the prompt can name the log and the cause is kept whatever the
  // user answers.
  const std::string log_path = RecordStartupFailure(data_dir, err);
  std::string message =
      "本地数据库的环境编号记录不完整，暂时无法启动。\n\n"
      "点击“修复并重启”后，将先自动备份数据库，再尝试修复。\n"
      "已有环境配置和浏览器身份会保留，修复成功后软件将自动重启。\n\n"
      "详细错误：\n" +
      err.message();
  if (!log_path.empty()) message += "\n\n错误日志：" + log_path;
  auto repair = ops.prompt_repair(message);
  if (!repair) {
    ops.report(data_dir, base::Errorf("无法显示数据库修复提示：%w", repair.error()));
    return 1;
  }
  // Declining gets no further alert, as the user has just read the error.
  if (!*repair) return 1;
  if (auto repair_err = ops.repair(data_dir)) {
    ops.report(data_dir, base::Errorf("数据库修复失败，已保留原数据：%w", repair_err));
    return 1;
  }
  // Reached only after a successful repair, so a failure here must say that the data is already
  // repaired.
  if (auto restart_err = ops.restart()) {
    ops.report(data_dir, base::Errorf("数据库已修复，但自动重启失败，请手动打开 Wrenmoor：%w", restart_err));
    return 1;
  }
  return 0;
}

}  // namespace wrenmoor::startup
