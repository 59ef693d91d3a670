// Thin views of the kernels page: the toolbar, the error rows, the update
// cards, the list of versions with their inline progress, and the three
// dialogs (install confirmation, install progress, uninstall). Every
// control is rebuilt from the models by Refresh; a control's click goes
// straight to the model.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/kernels/kernels_host.h"
#include "gui/kernels/kernels_view_kit.h"
#include "gui/kit/widgets.h"

class QLabel;
class QVBoxLayout;

namespace wrenmoor::gui {

// kernelBar: a rounded progress track; below 0 an indeterminate sweep.
class KernelBar : public QWidget {
 public:
  KernelBar(double progress, Color color, int height, QWidget* parent = nullptr);
  double progress() const noexcept { return progress_; }
  Color color() const noexcept { return color_; }
  void SetTrack(Color track) { track_ = track; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double progress_;
  Color color_;
  Color track_{226, 232, 240, 255};
  QTimer* sweep_ = nullptr;
};

// The width a row keeps for its actions.
int KernelActionWidth(const ThemeRecord& theme);

class KernelConfirmDialog : public kernelviews::PageDialog {
 public:
  KernelConfirmDialog(KernelsHost* host, QWidget* parent = nullptr);
  void Refresh(const KitStyle& style);

 protected:
  void reject() override;
};

class KernelInstallDialog : public kernelviews::PageDialog {
 public:
  KernelInstallDialog(KernelsHost* host, QWidget* parent = nullptr);
  void Refresh(const KitStyle& style);

 protected:
  void reject() override;
};

class KernelUninstallDialog : public kernelviews::PageDialog {
 public:
  KernelUninstallDialog(KernelsHost* host, QWidget* parent = nullptr);
  void Refresh(const KitStyle& style);

 protected:
  void reject() override;
};

// The update cards' scroll area: as high as its cards, at most `cap`.
class UpdatesScroll : public QScrollArea {
 public:
  UpdatesScroll(std::function<int()> cap, QWidget* parent = nullptr);
  void Fit();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::function<int()> cap_;
};

class KernelsPageView : public QWidget, public Styled {
 public:
  KernelsPageView(KernelsHost* host, QWidget* parent = nullptr);
  // Rebuilds the page from the models (the first call starts the loads).
  void Refresh();
  // Rebuilds it only when the host's revision, the style or the language
  // moved since it was built.
  void Restyle(const KitStyle& style) override;
  // Shows, updates or hides the install and uninstall dialogs as their
  // models say, on any page.
  void RefreshDialogs(const KitStyle& style);

  KernelConfirmDialog* confirm_dialog() const { return confirm_; }
  KernelInstallDialog* install_dialog() const { return progress_; }
  KernelUninstallDialog* uninstall_dialog() const { return uninstall_; }

 private:
  QWidget* BuildBody();
  QWidget* BuildRow(const kernels::KernelRow& row, bool bordered);
  QWidget* BuildCard(const kernels::KernelRow& row);
  QWidget* BuildActions(const std::string& version, bool installed, bool card);
  void ShowDialogs();
  void resizeEvent(QResizeEvent* event) override;

  KernelsHost* host_;
  KitStyle style_;
  bool refreshing_ = false;
  // What the body was built from.
  bool built_ = false;
  std::uint64_t built_revision_ = 0;
  KitStyle built_style_;
  std::string built_locale_;
  UpdatesScroll* updates_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* platform_ = nullptr;
  Button* open_directory_ = nullptr;
  Button* refresh_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* body_ = nullptr;
  KernelConfirmDialog* confirm_ = nullptr;
  KernelInstallDialog* progress_ = nullptr;
  KernelUninstallDialog* uninstall_ = nullptr;
};

}  // namespace wrenmoor::gui
