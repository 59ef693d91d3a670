#include "gui/editor/extensions_tab.h"

#include <algorithm>

#include "base/strings.h"
#include "gui/kernels/rules.h"
#include "locales/messages.h"

namespace wrenmoor::gui::editor {

namespace l = locales;

namespace {

bool Chosen(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::vector<const db::Extension*> VisibleExtensions(const std::vector<db::Extension>& extensions,
                                                    std::string_view query) {
  std::vector<const db::Extension*> out;
  for (const db::Extension& e : extensions) {
    if (kernels::ExtensionMatches(query, e)) out.push_back(&e);
  }
  return out;
}

FilteredSelection FilteredSelectionOf(const std::vector<const db::Extension*>& visible,
                                      const std::vector<std::string>& ids) {
  std::size_t chosen = 0;
  for (const db::Extension* e : visible) chosen += Chosen(ids, e->id) ? 1 : 0;
  return {.checked = !visible.empty() && chosen == visible.size(),
          .mixed = chosen > 0 && chosen < visible.size(),
          .enabled = !visible.empty()};
}

void ToggleFiltered(std::vector<std::string>& ids, const std::vector<const db::Extension*>& visible) {
  if (FilteredSelectionOf(visible, ids).checked) {
    std::erase_if(ids, [&](const std::string& id) {
      return std::any_of(visible.begin(), visible.end(), [&](const db::Extension* e) { return e->id == id; });
    });
    return;
  }
  for (const db::Extension* e : visible) {
    if (!Chosen(ids, e->id)) ids.push_back(e->id);
  }
}

void ToggleExtension(std::vector<std::string>& ids, const std::string& id) {
  if (Chosen(ids, id)) {
    std::erase(ids, id);
  } else {
    ids.push_back(id);
  }
}

std::vector<const db::ExtensionGroup*> VisibleGroups(const std::vector<db::ExtensionGroup>& groups,
                                                     std::string_view query) {
  std::vector<const db::ExtensionGroup*> out;
  for (const db::ExtensionGroup& g : groups) {
    db::Extension named;
    named.name = g.name;
    bool match = kernels::ExtensionMatches(query, named);
    for (const db::Extension& member : g.extensions) match = match || kernels::ExtensionMatches(query, member);
    if (match) out.push_back(&g);
  }
  return out;
}

std::string GroupMembersText(const db::ExtensionGroup& group) {
  if (group.extensions.empty()) return l::ExtensionsEmptyGroup();
  std::vector<std::string> names;
  for (const db::Extension& e : group.extensions) names.push_back(e.name);
  return base::Join(names, " · ");
}

std::string ExtensionDescription(std::string_view mode, const std::vector<std::string>& ids,
                                 const std::string& group_id, const std::vector<db::ExtensionGroup>& groups) {
  if (mode == "extensions") return l::ExtensionsSelectedCount(static_cast<std::int64_t>(ids.size()));
  std::string name = l::ExtensionsNoGroupSelection();
  for (const db::ExtensionGroup& g : groups) {
    if (g.id == group_id) {
      name = g.name;
      break;
    }
  }
  return l::ExtensionsSelectedGroup() + ": " + name;
}

}  // namespace wrenmoor::gui::editor
