// The fingerprint tab's languages editor: the page languages in priority
// order, each with a menu that moves or deletes it, and the add-language
// dialog that ticks presets up to the list's limit. It reports a new
// comma-joined list and never writes the fingerprint itself.
#pragma once

#include <QFrame>
#include <QMenu>
#include <QPointer>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "gui/editor/languages.h"
#include "gui/kit/furniture.h"
#include "gui/kit/widgets.h"

class QLabel;

class QVBoxLayout;

namespace wrenmoor::gui {

class CheckBox;
class SearchField;

class LanguagesDialog;

class EditorLanguagesEditor : public QFrame {
 public:
  // `kept`: the dialog's draft while it is open, kept by the caller; an
  // editor made again over a draft opens the dialog on it. `kept_dialog`:
  // where the dialog itself is kept when the owner makes this editor again
  // while it is open (the owner deletes it); null: the editor's own.
  EditorLanguagesEditor(std::optional<editor::LanguageDialog>& kept, std::function<void(const std::string&)> changed,
                        QWidget* parent = nullptr, QPointer<LanguagesDialog>* kept_dialog = nullptr);
  ~EditorLanguagesEditor() override;

  void Refresh(const std::string& text, bool disabled, const KitStyle& style);

  const std::vector<std::string>& list() const noexcept { return list_; }
  // The open row menu, or null.
  QMenu* menu() const noexcept { return menu_; }
  LanguagesDialog* dialog() const noexcept { return *dialog_; }

 private:
  void Build();
  void OpenMenu(std::size_t index, QWidget* anchor);
  void Commit(const std::vector<std::string>& list);
  void OpenDialog();
  void MakeDialog();

  std::optional<editor::LanguageDialog>& kept_;
  std::function<void(const std::string&)> changed_;
  KitStyle style_;
  std::string built_;
  bool disabled_ = false;
  std::vector<std::string> list_;
  QVBoxLayout* rows_;
  QWidget* list_box_;
  Button* add_;
  QPointer<QMenu> menu_;
  QPointer<LanguagesDialog> own_dialog_;
  QPointer<LanguagesDialog>* dialog_ = &own_dialog_;
};

// The add-language dialog over one list: search, ticks, the full notice,
// Confirm and Cancel. While it is open its draft is copied into `kept`,
// which it empties when it closes.
class LanguagesDialog : public ShadedDialog {
 public:
  LanguagesDialog(QWidget* window, std::optional<editor::LanguageDialog>& kept,
                  std::function<void(const std::vector<std::string>&)> confirmed);

  void Open(const std::vector<std::string>& list, bool disabled, const KitStyle& style);
  // Opens on the kept draft: its ticks and its search as they were.
  void Resume(bool disabled, const KitStyle& style);
  void Close();
  QWidget* panel() const;
  // The preset rows' check boxes by preset value (the listed ones).
  const std::map<std::string, CheckBox*>& boxes() const noexcept { return boxes_; }
  SearchField* search() const noexcept { return search_; }
  QLabel* notice() const noexcept { return notice_; }
  Button* confirm() const noexcept { return confirm_; }
  Button* cancel() const noexcept { return cancel_; }
  const editor::LanguageDialog& state() const noexcept { return state_; }

 private:
  void Fill();
  void Restyle();
  void Show(bool disabled, const KitStyle& style);

  std::optional<editor::LanguageDialog>& kept_;
  std::function<void(const std::vector<std::string>&)> confirmed_;
  editor::LanguageDialog state_;
  bool disabled_ = false;
  KitStyle style_;
  SearchField* search_;
  QWidget* presets_;
  QVBoxLayout* preset_rows_;
  QLabel* title_;
  QLabel* notice_;
  Button* confirm_;
  Button* cancel_;
  std::map<std::string, CheckBox*> boxes_;
};

}  // namespace wrenmoor::gui
