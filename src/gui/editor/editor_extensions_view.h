// The profile editor's extensions tab: the mode switch and search over
// either the installed extensions' cards (with "select filtered" and
// "clear") or the extension groups' cards, and the line that names the
// choice. A thin view of the form: the cards are remade only when what they
// show changes, keeping their scroll position.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "gui/kit/widgets.h"

class QLabel;
class QScrollArea;

namespace wrenmoor::db {
struct Extension;
struct ExtensionGroup;
}  // namespace wrenmoor::db

namespace wrenmoor::gui {

class App;
class PageCheckBox;
class SearchField;
class SegmentedControl;

namespace editor {
class ProfileForm;
}

class EditorExtensionsTab : public QWidget {
 public:
  EditorExtensionsTab(editor::ProfileForm& form, App* app, std::function<void()> changed, QWidget* parent = nullptr);

  // `columns`: of the card grids.
  void Refresh(const KitStyle& style, int columns);
  // The editor opened again: the cards are made afresh.
  void Reset() { signature_.clear(); }
  int columns() const noexcept { return columns_; }

 private:
  // Over the extensions or groups the search shows.
  QWidget* ExtensionCards(const std::vector<const db::Extension*>& visible, bool locked);
  QWidget* GroupCards(const std::vector<const db::ExtensionGroup*>& shown, bool locked);
  QWidget* Block(QWidget* parent, const char* key, const std::string& text, bool spinning);

  editor::ProfileForm& f_;
  App* app_;
  std::function<void()> changed_;
  KitStyle style_;
  std::string signature_;
  int columns_ = 0;
  SegmentedControl* mode_ = nullptr;
  SearchField* search_ = nullptr;
  QWidget* selection_ = nullptr;
  PageCheckBox* select_all_ = nullptr;
  Button* clear_ = nullptr;
  QScrollArea* cards_ = nullptr;
  QLabel* description_ = nullptr;
};

}  // namespace wrenmoor::gui
