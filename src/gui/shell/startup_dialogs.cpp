/*
 * Shows the two blocking message boxes of a failed start and hands them out through a C entry
 * point. Each call first opens a DialogApplication, which borrows the running QApplication or
 * makes one that lives until the call returns; if it can do neither, the call returns an error
 * before a box is built. Answers are read from the box once exec() ends.
 */
#include "gui/shell/startup_dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <cstdlib>
#include <memory>

#include "gui/shell/application_start.h"

namespace wrenmoor::gui {

namespace {

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The running QApplication, or one made for the dialog and destroyed with
// this object.
class DialogApplication {
 public:
  static base::Result<std::unique_ptr<DialogApplication>> Open() {
    if (QCoreApplication* running = QCoreApplication::instance()) {
      if (qobject_cast<QApplication*>(running) == nullptr) {
        return base::Fail(base::Error::New("the running Qt application cannot show windows"));
      }
      // An empty own_ marks the borrowed case: destroying this object then leaves the running
      // application alone.
      return std::make_unique<DialogApplication>(nullptr);
    }
    const base::Error no_display = base::Error::New("no graphical display is available");
    // Tested before StartApplication(), so with all three variables unset or empty no QApplication
    // is attempted.
    if (!EnvSet("QT_QPA_PLATFORM") && !EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY")) return base::Fail(no_display);
    // A dialog on a plug-in that shows nothing would never be answered.
    ApplicationStart start = StartApplication();
    if (start.headless) return base::Fail(no_display);
    return std::make_unique<DialogApplication>(std::move(start.application));
  }

  explicit DialogApplication(std::unique_ptr<QApplication> own) : own_(std::move(own)) {}

 private:
  std::unique_ptr<QApplication> own_;
};

QString Text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

base::Error ShowStartupAlert(const std::string& title, const std::string& message, const std::string& button) {
  // Declared before `box` and so destroyed after it: a widget must be gone before its QApplication
  // is.
  auto app = DialogApplication::Open();
  if (!app) return app.error();
  QMessageBox box(QMessageBox::Critical, Text(title), Text(message), QMessageBox::NoButton);
  box.setObjectName(QStringLiteral("startup-alert"));
  box.setTextFormat(Qt::PlainText);
  QPushButton* acknowledge = box.addButton(Text(button), QMessageBox::AcceptRole);
  box.setDefaultButton(acknowledge);
  box.setEscapeButton(acknowledge);
  box.exec();
  return {};
}

base::Result<bool> AskStartupQuestion(const StartupQuestion& question) {
  auto app = DialogApplication::Open();
  if (!app) return base::Fail(app.error());
  QMessageBox box(QMessageBox::Warning, Text(question.title), Text(question.message), QMessageBox::NoButton);
  box.setObjectName(QStringLiteral("startup-question"));
  box.setTextFormat(Qt::PlainText);
  QPushButton* yes = box.addButton(Text(question.yes), QMessageBox::YesRole);
  QPushButton* no = box.addButton(Text(question.no), QMessageBox::NoRole);
  box.setDefaultButton(yes);
  // Ties Escape and the window's close button to `no`, so for them clickedButton() differs from
  // `yes` and the answer is false.
  box.setEscapeButton(no);
  box.exec();
  return box.clickedButton() == yes;
}

}  // namespace wrenmoor::gui

extern "C" const wrenmoor::gui::StartupDialogEntries* wrenmoor_gui_startup_dialogs() {
  // Static, so the returned pointer stays valid after the call, as long as the library stays
  // loaded.
  static const wrenmoor::gui::StartupDialogEntries entries{&wrenmoor::gui::ShowStartupAlert,
                                                           &wrenmoor::gui::AskStartupQuestion};
  return &entries;
}
