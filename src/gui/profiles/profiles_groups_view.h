// The groups page: the toolbar with its search and "New group", the card
// grid sized by the viewport (as many cards as fit, paged), the footer's
// range and page buttons, the group form with its colour swatches and the
// delete confirmation. A thin view of gui/profiles/groups_page.h.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "gui/kit/relabel.h"
#include "gui/kit/widgets.h"
#include "gui/profiles/groups_page.h"

class QLabel;
class QLineEdit;

namespace wrenmoor::gui {

class Button;
class DeleteConfirmDialog;
class LoadingIndicator;
class PageToolbar;
class ProfilesJobs;
class SearchField;

class GroupsPageView : public QWidget, public Styled {
 public:
  // `env` without jobs: the view runs them.
  GroupsPageView(profiles::PageEnv env, QWidget* parent = nullptr);
  ~GroupsPageView() override;

  profiles::GroupsPage& page() noexcept { return *page_; }
  void Refresh();
  void Schedule();
  // Called after each frame of the page (the shell reads its state).
  void OnFrame(std::function<void()> after) { on_frame_ = std::move(after); }
  void Restyle(const KitStyle& style) override;
  // The area the cards are laid out in.
  QWidget* grid() const noexcept { return grid_; }
  const profiles::GroupsGrid& layout_state() const noexcept { return layout_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // The cards and counts are drawn again in the new language.
  void changeEvent(QEvent* event) override;
  // The grid's own resizes (the banner or footer coming and going) lay the
  // cards out again.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Form;
  QWidget* Card(const db::Group& group, int width, QWidget* parent);
  // The error banner, the loading and the empty states.
  void BuildStates();
  void StyleStates();

  std::unique_ptr<ProfilesJobs> jobs_;
  std::unique_ptr<profiles::GroupsPage> page_;
  KitStyle style_;
  bool scheduled_ = false;
  bool refreshing_ = false;
  profiles::GroupsGrid layout_;
  PageToolbar* toolbar_ = nullptr;
  SearchField* search_ = nullptr;
  IconButton* refresh_ = nullptr;
  QWidget* banner_box_ = nullptr;
  QFrame* banner_ = nullptr;
  QLabel* banner_text_ = nullptr;
  Button* retry_ = nullptr;
  IconButton* dismiss_ = nullptr;
  QWidget* grid_ = nullptr;
  QWidget* loading_ = nullptr;
  LoadingIndicator* spinner_ = nullptr;
  QLabel* loading_text_ = nullptr;
  QWidget* empty_ = nullptr;
  QLabel* empty_icon_ = nullptr;
  QLabel* empty_title_ = nullptr;
  QLabel* empty_hint_ = nullptr;
  Button* clear_ = nullptr;
  Button* empty_new_ = nullptr;
  QLabel* range_ = nullptr;
  IconButton* previous_ = nullptr;
  IconButton* next_ = nullptr;
  std::optional<RemadeOnLanguageChange<Form, KitStyle>> form_;
  DeleteConfirmDialog* delete_ = nullptr;
  std::function<void()> on_frame_;
};

}  // namespace wrenmoor::gui
