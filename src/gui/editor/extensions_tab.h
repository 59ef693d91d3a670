// What the editor's extensions tab lists and how its clicks change the
// choice: the extensions and groups the search keeps, the "select filtered"
// box over them, card toggles and the line under the tab.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/extension.h"

namespace wrenmoor::gui::editor {

// The installed extensions the search keeps, in list order.
std::vector<const db::Extension*> VisibleExtensions(const std::vector<db::Extension>& extensions,
                                                    std::string_view query);

// The "select filtered" box over the visible extensions.
struct FilteredSelection {
  bool checked = false;  // every visible one is chosen (and one is visible)
  bool mixed = false;    // some, not all
  bool enabled = false;  // something is visible
};
FilteredSelection FilteredSelectionOf(const std::vector<const db::Extension*>& visible,
                                      const std::vector<std::string>& ids);

// Toggling the box: all visible chosen → those are dropped, hidden choices
// kept; else the visible ones not yet chosen are appended in list order.
void ToggleFiltered(std::vector<std::string>& ids, const std::vector<const db::Extension*>& visible);
// A card click: appended when absent, else every equal entry removed.
void ToggleExtension(std::vector<std::string>& ids, const std::string& id);

// The groups the search keeps: by name, or by any member that matches.
std::vector<const db::ExtensionGroup*> VisibleGroups(const std::vector<db::ExtensionGroup>& groups,
                                                     std::string_view query);
// A group card's subtitle: the members' names, or the empty-group text.
std::string GroupMembersText(const db::ExtensionGroup& group);

// The line under the tab: the count chosen, or the chosen group's name.
std::string ExtensionDescription(std::string_view mode, const std::vector<std::string>& ids,
                                 const std::string& group_id, const std::vector<db::ExtensionGroup>& groups);

}  // namespace wrenmoor::gui::editor
