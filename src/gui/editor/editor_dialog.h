// The profile editor's modal dialog: the header, the tab bar, the notices,
// the tab bodies, the footer and the summary panel, sized by the window's
// width. A thin view of gui/editor/profile_form.h: every Refresh reads the
// form; a tab's rows are rebuilt only when what they show changes, so
// typing keeps its focus.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "db/group.h"
#include "gui/kit/relabel.h"
#include "gui/kit/widgets.h"

class QWidget;

namespace wrenmoor::services {
struct NetworkCheckResult;
}

namespace wrenmoor::gui {

class App;

namespace editor {
class ProfileForm;
class CameraRuntimeCheck;
}  // namespace editor
namespace profiles {
struct GroupFilterChoice;
}

struct EditorViewHooks {
  // Asks for a redraw on the next pass of the event loop.
  std::function<void()> changed = [] {};
  // Whether the page the editor belongs to is shown: elsewhere the draft
  // stays open but is not drawn.
  std::function<bool()> shown = [] { return true; };
  // Goes to a location of the main window ("/settings?tab=engines").
  std::function<void(std::string location)> navigate = [](std::string) {};
  // The machine's own network as last checked (none: unknown), and whether
  // a check runs.
  std::function<const services::NetworkCheckResult*()> network = [] {
    return static_cast<const services::NetworkCheckResult*>(nullptr);
  };
  std::function<bool()> network_checking = [] { return false; };
  // The group choices: "no group" (value "") first, then the groups.
  std::function<std::vector<profiles::GroupFilterChoice>(const std::vector<db::Group>&)> group_choices;
  // The application the extension icons load through (none: placeholders).
  App* app = nullptr;
  // "en" or "zh-cn": the language of location names.
  std::function<std::string()> language = [] { return std::string("en"); };
};

class ProfileEditorDialog : public QObject {
 public:
  ProfileEditorDialog(QWidget* window, editor::ProfileForm& form, editor::CameraRuntimeCheck& camera,
                      EditorViewHooks hooks);
  ~ProfileEditorDialog() override;

  // Opens, updates or closes the dialog after the form's state.
  void Refresh();
  void Restyle(const KitStyle& style);
  bool is_open() const;
  // The dialog's panel (tests find its controls by their keys).
  QWidget* panel() const;

 private:
  class Impl;
  RemadeOnLanguageChange<Impl, KitStyle> impl_;
};

}  // namespace wrenmoor::gui
