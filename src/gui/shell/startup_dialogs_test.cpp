/*
 * Drives both startup dialogs through the C entry table, the way a program that loads the library
 * does. The dialog calls block, so a test first arms OnNextMessageBox and then makes the call; the
 * timer fires inside the dialog's own event loop, where the action inspects the box and answers
 * it. Without an answer the call would not return.
 */
#include "gui/shell/startup_dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>

#include <gtest/gtest.h>

#include "gui/testing/gui_fixture.h"

namespace wrenmoor::gui {
namespace {

// Runs `act` on the first message box shown, once its window is exposed.
void OnNextMessageBox(std::function<void(QMessageBox*)> act) {
  auto* timer = new QTimer(qApp);
  // Both captures are copies, because `act` the parameter is gone by the time the timer fires.
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Not ready yet: the timer repeats, so the next try comes 10 ms later.
    if (box == nullptr || !box->windowHandle() || !box->windowHandle()->isExposed()) return;
    // Stopped before `act` runs, so one arming answers one box. deleteLater() is used because this
    // code runs inside the timer's own signal.
    timer->stop();
    timer->deleteLater();
    act(box);
  });
  timer->start(10);
}

QAbstractButton* ButtonNamed(QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

class StartupDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::GuiEnvironment::Get().ok()) << testing::GuiEnvironment::Get().error(); }
};

TEST_F(StartupDialogsTest, TheAlertShowsItsTextPlainWithOneButton) {
  const auto* entries = wrenmoor_gui_startup_dialogs();
  QString title, text;
  QStringList buttons;
  Qt::TextFormat format = Qt::AutoText;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // Capturing locals by reference works here because show_alert returns only after the box was
  // answered.
  OnNextMessageBox([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->text();
    format = box->textFormat();
    icon = box->icon();
    for (QAbstractButton* b : box->buttons()) buttons << b->text();
    QTest::mouseClick(ButtonNamed(box, QStringLiteral("知道了")), Qt::LeftButton);
  });
  // Markup, a line break, an ampersand and quotes: the label must hold them unchanged, which shows
  // that nothing was escaped or stripped on the way.
  const std::string message = "<b>not bold</b>\n第二行 & \"quotes\"";
  EXPECT_TRUE(entries->show_alert("数据升级失败", message, "知道了").ok());
  EXPECT_EQ(title, QStringLiteral("数据升级失败"));
  EXPECT_EQ(text.toStdString(), message);
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(buttons, QStringList{QStringLiteral("知道了")});
}

TEST_F(StartupDialogsTest, OnlyTheYesButtonAnswersYes) {
  const auto* entries = wrenmoor_gui_startup_dialogs();
  struct Case {
    const char* name;
    std::function<void(QMessageBox*)> answer;
    bool yes;
  };
  const Case cases[] = {
      {"yes", [](QMessageBox* box) { QTest::mouseClick(ButtonNamed(box, QStringLiteral("Repair")), Qt::LeftButton); },
       true},
      {"no", [](QMessageBox* box) { QTest::mouseClick(ButtonNamed(box, QStringLiteral("Cancel")), Qt::LeftButton); },
       false},
      {"Return takes the default", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); }, true},
      {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }, false},
      {"closing the window", [](QMessageBox* box) { box->close(); }, false},
  };
  // Armed anew for each case, since the timer removes itself after one box.
  for (const Case& c : cases) {
    OnNextMessageBox(c.answer);
    auto answer = entries->ask({"Title", "Message", "Repair", "Cancel"});
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(*answer, c.yes) << c.name;
  }
}

}  // namespace
}  // namespace wrenmoor::gui
