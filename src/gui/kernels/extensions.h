// The extensions page's state and rules: the extension and group lists
// loaded under an epoch, the search and filters of both tabs, the local
// install, the store window, deletions, the grid's columns, and the group
// form with its name limit and its choice of members.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/extension.h"
#include "gui/kernels/env.h"

namespace wrenmoor::gui::kernels {

// The first 160 UTF-16 units of a group name (159 rather than split a
// surrogate pair).
std::string LimitGroupName(std::string_view name);

// Columns of the card grid for a content width.
int ExtensionGridColumns(double width);

// Whether a manifest's homepage may be opened: an http or https address.
bool HomepageOpenable(std::string_view url);

struct ExtensionGroupForm {
  std::string id;  // empty for a new group
  std::string name;
  std::string search;
  std::string err;
  std::set<std::string> selected;
  bool open = true;
  bool saving = false;

  std::string Title() const;
  // A change of the name input, limited.
  void SetName(std::string_view typed) { name = LimitGroupName(typed); }
};

// The "select filtered results" box.
struct SelectFilteredState {
  bool checked = false;
  bool mixed = false;
  bool disabled = true;
};

class ExtensionsPage {
 public:
  explicit ExtensionsPage(PageEnv* env);
  ~ExtensionsPage();
  ExtensionsPage(const ExtensionsPage&) = delete;
  ExtensionsPage& operator=(const ExtensionsPage&) = delete;

  // A frame of the page: the first starts a load.
  void Shown();
  void Load();
  // "extensions:installed": the next load announces the new extensions.
  void InstalledEvent();
  // The sidebar's count: -1 until loaded; asks for a load while none ran.
  std::int64_t Count();

  void SetTab(int next);
  void Reset();
  bool Filtered() const;
  std::vector<db::Extension> VisibleExtensions() const;
  std::vector<db::ExtensionGroup> VisibleGroups() const;
  // The names of the loaded groups that hold the extension.
  std::vector<std::string> GroupsOf(const std::string& extension_id) const;

  void Install();
  void OpenStore();
  void OpenHomepage(const db::Extension& extension);
  void AskDelete(const db::Extension& extension);
  void AskDeleteGroup(const db::ExtensionGroup& group);
  void Remove();
  // The dialog's modal frame dismissed: kept open while deleting.
  void CloseDelete();
  std::string DeleteTitle() const;
  std::string DeleteBody() const;

  // Group form.
  void OpenNewGroup();
  void OpenGroup(const db::ExtensionGroup& group);
  std::vector<db::Extension> FormChoices() const;
  SelectFilteredState FormSelectState() const;
  void SetFormSelectFiltered(bool checked);
  void ToggleChoice(const std::string& id);
  bool CanSave() const;
  void SaveForm();
  // Close, Cancel or the modal's dismissal: kept open while saving.
  void CloseForm();

  std::vector<db::Extension> extensions;
  std::vector<db::ExtensionGroup> groups;
  bool loaded = false;
  bool loading = false;
  bool installing = false;
  std::uint64_t epoch = 0;
  int tab = 0;  // 0: all extensions, 1: groups
  std::string search;
  std::string source = "all";
  std::string manifest = "all";
  std::string membership = "all";
  std::string group_contents = "all";
  std::optional<ExtensionGroupForm> form;
  std::string delete_id;
  std::string delete_name;
  bool delete_open = false;
  bool deleting_group = false;
  bool deleting = false;
  bool installed_notification = false;

 private:
  PageEnv* env_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace wrenmoor::gui::kernels
