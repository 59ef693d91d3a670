// The groups page's state and rules, without the toolkit: the epoch-guarded
// load of groups and their profile counts, the search, the card grid's
// geometry and paging, the create or edit form with its colour swatches and
// the delete confirmation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/group.h"
#include "gui/profiles/env.h"

namespace wrenmoor::gui::profiles {

// The colours the form offers; the first is every new group's.
inline constexpr std::array<std::string_view, 15> kGroupColorSwatches = {
    "#6366F1", "#8B5CF6", "#EC4899", "#E4405F", "#D97757", "#F1641E", "#FF9900", "#95BF47",
    "#10A37F", "#14B8A6", "#26A5E4", "#0866FF", "#71717A", "#000000", "#FFFFFF"};

// The swatches shown for a colour: the fixed ones, with the colour in front
// when it is none of them (letter case aside).
std::vector<std::string> GroupSwatches(std::string_view color);
bool SameColor(std::string_view a, std::string_view b);

struct GroupsData {
  std::vector<db::Group> groups;
  std::map<std::string, std::int64_t> counts;
};

// The icon picker of a form.
struct GroupIconPicker {
  bool open = false;        // the popover is shown
  bool processing = false;  // the file dialog or the image preparation runs
  std::string err;          // the last upload's error
};

struct GroupsForm {
  db::Group group;  // an empty id: a new group
  bool open = false;
  bool saving = false;
  std::string err;
  GroupIconPicker picker;
};

// One labelled section of brand marks in the icon picker.
struct GroupPreset {
  std::string name;
  std::string icon;
};
struct GroupPickerSection {
  std::string label;
  std::vector<GroupPreset> presets;
};
// The four brand sections, labelled in the interface language.
std::vector<GroupPickerSection> GroupPickerSections();
// How many tiles a row of the picker holds at popover width `width`.
int GroupPickerColumns(double width);

// What one frame of the grid shows.
struct GroupsGrid {
  int columns = 1;
  int rows = 1;
  int page = 1;
  int pages = 1;
  std::size_t first = 0;  // index into the matching groups
  std::size_t end = 0;
  bool again = false;  // another frame is due shortly (geometry changed or unknown)
};

class GroupsPage {
 public:
  explicit GroupsPage(PageEnv env);
  ~GroupsPage();
  GroupsPage(const GroupsPage&) = delete;
  GroupsPage& operator=(const GroupsPage&) = delete;

  // At the start of each frame: loads when neither loaded nor loading.
  void Frame();
  void Load();
  void ApplyData(std::uint64_t epoch, GroupsData data, base::Error err);
  // "groups:changed", "profiles:changed": reload on the next frame.
  void Invalidate();
  std::vector<const db::Group*> Filtered() const;
  void SetQuery(std::string query);
  // The grid for a viewport of the last layout (0 while unknown); keeps
  // the first card shown in view when the geometry changes.
  GroupsGrid Layout(double width, double height);
  // "first–last / count" of the footer and the page buttons' states.
  std::string RangeText();
  void OpenNew();
  void OpenEdit(const db::Group& group);
  void Save();
  // The picker's tile `key` becomes the form's icon.
  void ChooseIcon(std::string key);
  // Asks for an image file (env's open_image) and makes it the form's
  // icon; a cancelled dialog changes nothing.
  void UploadIcon();
  void AskDelete(const db::Group& group);
  void Remove();

  std::vector<db::Group> groups;
  std::map<std::string, std::int64_t> counts;
  bool loaded = false;
  bool loading = false;
  std::uint64_t epoch = 0;
  std::string err;
  std::string query;
  int page = 1;
  int columns = 1;
  int rows = 1;
  std::optional<GroupsForm> form;
  db::Group delete_group;
  bool delete_open = false;
  bool deleting = false;

 private:
  void Bump() {
    ++epoch;
    loading = false;
  }
  int Pages(std::size_t count) const;

  PageEnv env_;
  std::uint64_t form_serial_ = 0;  // which form an upload's result belongs to
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace wrenmoor::gui::profiles
