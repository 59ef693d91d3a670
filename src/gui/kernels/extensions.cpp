/*
 * Keeps the extensions page's lists, filters, delete dialog and group form, and runs its service
 * calls as background jobs. Each job works on copies taken when it starts, and its completion
 * updates the page and reports the outcome. Successful installs, deletions and group saves end in
 * Load, whose completion is the one place here that replaces the lists. `epoch` lets the newest
 * load win, while `installing`, `deleting` and the form's `saving` stop an operation from starting
 * twice. The visible lists and the form's choices are computed afresh from the loaded lists on
 * each call.
 */
#include "gui/kernels/extensions.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"
#include "gui/kernels/rules.h"
#include "locales/messages.h"

namespace wrenmoor::gui::kernels {
namespace {

// Load drops extensions and groups of other types, so they are neither counted nor listed. The
// members inside a kept group are not filtered.
bool KnownBrowserType(std::string_view type) { return type == "larkspire" || type == "chromium" || type == "both"; }

struct Lists {
  std::vector<db::Extension> extensions;
  std::vector<db::ExtensionGroup> groups;
};

}  // namespace

std::string LimitGroupName(std::string_view name) {
  std::size_t units = 0;
  std::size_t bytes = 0;
  while (bytes < name.size()) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(name.substr(bytes));
    // Code points from 0x10000 up take two UTF-16 units. After 159 ASCII letters an emoji would
    // make 161, so the cut falls before it; 80 emoji make exactly 160 and all stay. Since `bytes`
    // advances by whole decoded runes, the cut never lands inside a UTF-8 sequence.
    const std::size_t width = d.rune >= 0x10000 ? 2 : 1;
    if (units + width > 160) break;
    units += width;
    bytes += d.size;
  }
  return std::string(name.substr(0, bytes));
}

// A width of 625 gives 607 / 304, truncated to 1 column; 626 gives exactly 2. Widths too small for
// one column are raised to 1, so callers can divide by the result.
int ExtensionGridColumns(double width) { return std::max(1, static_cast<int>(std::trunc((width - 32 + 14) / 304))); }

bool HomepageOpenable(std::string_view url) {
  const std::string lower = base::ToLower(base::TrimSpace(url));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (lower.starts_with(scheme) && lower.size() > scheme.size() && lower[scheme.size()] != '/') return true;
  }
  return false;
}

std::string ExtensionGroupForm::Title() const {
  return id.empty() ? locales::ExtensionsNewGroup() : locales::ExtensionsEditGroup();
}

ExtensionsPage::ExtensionsPage(PageEnv* env) : env_(env) {}

ExtensionsPage::~ExtensionsPage() = default;

void ExtensionsPage::Shown() {
  // `loading` keeps the frames drawn during a load from starting more of them.
  if (!loaded && !loading) Load();
}

void ExtensionsPage::Load() {
  ExtensionBackend* backend = env_->extensions;
  // A load may start while another runs, since a change needs a list read after it. Raising
  // `epoch` makes any earlier load's completion stale.
  const std::uint64_t mine = ++epoch;
  loading = true;
  using Loaded = base::Result<Lists>;
  Async<Loaded>(
      *env_->jobs, alive_,
      [backend]() -> Loaded {
        // A missing backend takes the same path as a failed call, so it also ends `loading` and
        // shows a toast.
        if (!backend) return base::Fail(base::Error::New("extension service unavailable"));
        auto listed = backend->ListExtensions();
        if (!listed) return base::Fail(listed.error());
        auto grouped = backend->ListExtensionGroups();
        // The lists are taken together: if the groups fail, the extensions already read are
        // discarded too.
        if (!grouped) return base::Fail(grouped.error());
        Lists out;
        for (auto& e : *listed) {
          if (KnownBrowserType(e.browser_type)) out.extensions.push_back(std::move(e));
        }
        for (auto& g : *grouped) {
          if (KnownBrowserType(g.browser_type)) out.groups.push_back(std::move(g));
        }
        return out;
      },
      [this, mine](Loaded result) {
        // A stale completion leaves `loading` set, because the newer load is still running and
        // will clear it. A pending install announcement is left for that load as well.
        if (mine != epoch) return;
        loading = false;
        if (!result) {
          // A failed load also counts as loaded; otherwise Shown and Count would start another on
          // every call and repeat the error toast. The previous lists stay, and so does
          // `installed_notification`, for the next load that succeeds.
          loaded = true;
          env_->Notify("error", env_->ErrorText(result.error()));
          return;
        }
        if (installed_notification) {
          // This comparison needs the old list, so it must come before `extensions` is replaced
          // below. With a and b held and a, b and c arriving, only c is announced.
          if (loaded) {
            std::set<std::string> old;
            for (const auto& e : extensions) old.insert(e.id);
            for (const auto& e : result->extensions) {
              if (!old.contains(e.id)) env_->Notify("success", locales::ExtensionsInstalled(e.name));
            }
          } else if (!result->extensions.empty()) {
            // With no earlier list to compare against, only the extension with the latest
            // `created_at` is announced, not the whole list. On a tie the one listed first is
            // kept.
            const db::Extension* newest = &result->extensions.front();
            for (const auto& e : result->extensions) {
              if (newest->created_at < e.created_at) newest = &e;
            }
            env_->Notify("success", locales::ExtensionsInstalled(newest->name));
          }
          installed_notification = false;
        }
        loaded = true;
        extensions = std::move(result->extensions);
        groups = std::move(result->groups);
      });
}

void ExtensionsPage::InstalledEvent() {
  // Set before Load so that the flag is in place for its completion. The new load also supersedes
  // one already running, which may have read the list before the install.
  installed_notification = true;
  Load();
}

std::int64_t ExtensionsPage::Count() {
  if (!loaded && !loading && env_->extensions) Load();
  // `loaded` stays set during a reload, so the old count is shown until the new list arrives.
  // Filters do not affect it.
  return loaded ? static_cast<std::int64_t>(extensions.size()) : -1;
}

void ExtensionsPage::SetTab(int next) {
  // Choosing the current tab again keeps the typed search; a real switch clears it but leaves the
  // filters of both tabs.
  if (next == tab) return;
  tab = next;
  search.clear();
}

void ExtensionsPage::Reset() {
  search.clear();
  source = manifest = membership = group_contents = "all";
}

bool ExtensionsPage::Filtered() const {
  if (!search.empty()) return true;
  // Only the open tab's filters count: a manifest filter left on the first tab does not make the
  // groups tab filtered.
  if (tab == 1) return group_contents != "all";
  return source != "all" || manifest != "all" || membership != "all";
}

std::vector<db::Extension> ExtensionsPage::VisibleExtensions() const {
  // Ids are gathered from all groups once, so the membership filter needs one lookup per
  // extension, however many groups hold it.
  std::set<std::string> members;
  for (const auto& g : groups) {
    for (const auto& e : g.extensions) members.insert(e.id);
  }
  std::vector<db::Extension> out;
  for (const auto& e : extensions) {
    if (!ExtensionMatches(search, e)) continue;
    if (source == "chrome_web_store" && e.install_source != "chrome_web_store") continue;
    // Any source other than the web store counts as a local file, including an empty or unfamiliar
    // value.
    if (source == "local_file" && e.install_source == "chrome_web_store") continue;
    if (manifest != "all" && std::to_string(e.manifest_version) != manifest) continue;
    if (membership == "grouped" && !members.contains(e.id)) continue;
    if (membership == "ungrouped" && members.contains(e.id)) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<db::ExtensionGroup> ExtensionsPage::VisibleGroups() const {
  const std::string query = base::ToLower(base::TrimSpace(search));
  std::vector<db::ExtensionGroup> out;
  for (const auto& g : groups) {
    // An empty query is found at position 0 of any name, so a blank search keeps all groups. When
    // the name does not match, one matching member is enough to keep the group.
    bool match = base::ToLower(g.name).find(query) != std::string::npos;
    for (std::size_t i = 0; !match && i < g.extensions.size(); ++i) match = ExtensionMatches(query, g.extensions[i]);
    if (!match) continue;
    if (group_contents == "populated" && g.extensions.empty()) continue;
    if (group_contents == "empty" && !g.extensions.empty()) continue;
    out.push_back(g);
  }
  return out;
}

std::vector<std::string> ExtensionsPage::GroupsOf(const std::string& extension_id) const {
  std::vector<std::string> out;
  for (const auto& g : groups) {
    if (std::any_of(g.extensions.begin(), g.extensions.end(), [&](const auto& e) { return e.id == extension_id; })) {
      out.push_back(g.name);
    }
  }
  return out;
}

void ExtensionsPage::Install() {
  if (installing) return;
  ExtensionBackend* backend = env_->extensions;
  if (!backend || !env_->open_file) return;
  // Set before the dialog opens, so a second call is refused while the user is choosing as well as
  // during the install. Every way out below must clear it, or installing stays blocked.
  installing = true;
  const FileChoice choice = env_->open_file(
      {.title = locales::ExtensionsInstall(), .filter_name = "Chromium Extensions", .extensions = {"crx", "zip"}});
  // An empty path without an error is treated like a cancellation and ends quietly; an error is
  // shown only if the choice was not also marked cancelled.
  if (choice.cancelled || (!choice.err && choice.path.empty())) {
    installing = false;
    return;
  }
  if (choice.err) {
    installing = false;
    env_->Notify("error", env_->ErrorText(choice.err));
    return;
  }
  using Installed = base::Result<db::Extension>;
  Async<Installed>(
      *env_->jobs, alive_, [backend, path = choice.path] { return backend->InstallExtension(path); },
      [this](Installed installed) {
        installing = false;
        if (!installed) {
          env_->Notify("error", env_->ErrorText(installed.error()));
          return;
        }
        Load();
        env_->Notify("success", locales::ExtensionsInstalled(installed->name));
      });
}

void ExtensionsPage::OpenStore() {
  ExtensionBackend* backend = env_->extensions;
  if (!backend) return;
  const std::string theme = env_->dark && env_->dark() ? "dark" : "light";
  // Any language other than "en" opens the store with "zh-cn".
  const std::string language = env_->Language() == "en" ? "en" : "zh-cn";
  Async<base::Error>(
      *env_->jobs, alive_,
      [backend, theme, language] { return backend->OpenExtensionStore("chrome", theme, language); },
      [this](base::Error err) {
        if (err) env_->Notify("error", env_->ErrorText(err));
      });
}

void ExtensionsPage::OpenHomepage(const db::Extension& extension) {
  // The address comes from the package's manifest: only web pages open.
  if (!HomepageOpenable(extension.homepage_url)) return;
  if (env_->open_url) env_->open_url(std::string(base::TrimSpace(extension.homepage_url)));
}

void ExtensionsPage::AskDelete(const db::Extension& extension) {
  // Both kinds of deletion share one dialog; `deleting_group` tells Remove which service call the
  // id belongs to.
  delete_id = extension.id;
  delete_name = extension.name;
  delete_open = true;
  deleting_group = false;
}

void ExtensionsPage::AskDeleteGroup(const db::ExtensionGroup& group) {
  delete_id = group.id;
  delete_name = group.name;
  delete_open = true;
  deleting_group = true;
}

void ExtensionsPage::CloseDelete() {
  if (!deleting) delete_open = false;
}

std::string ExtensionsPage::DeleteTitle() const {
  return deleting_group ? locales::ExtensionsGroupDeleteTitle() : locales::ExtensionsDelete();
}

std::string ExtensionsPage::DeleteBody() const {
  return delete_name + " · " +
         (deleting_group ? locales::ExtensionsGroupDeleteBody() : locales::ExtensionsDeleteBody());
}

void ExtensionsPage::Remove() {
  ExtensionBackend* backend = env_->extensions;
  if (deleting || delete_id.empty() || !backend) return;
  deleting = true;
  // The kind and id are copied so that the job and its success toast keep to this target even if
  // the dialog's fields change meanwhile.
  const bool group = deleting_group;
  Async<base::Error>(
      *env_->jobs, alive_,
      [backend, group, id = delete_id] {
        return group ? backend->DeleteExtensionGroup(id) : backend->DeleteExtension(id);
      },
      [this, group](base::Error err) {
        deleting = false;
        // On failure the dialog stays open with its id, so Remove can be called again.
        if (err) {
          env_->Notify("error", env_->ErrorText(err));
          return;
        }
        delete_open = false;
        Load();
        env_->Notify("success", group ? locales::ExtensionsGroupDeleted() : locales::ExtensionsRemoved());
      });
}

void ExtensionsPage::OpenNewGroup() { form = ExtensionGroupForm{}; }

void ExtensionsPage::OpenGroup(const db::ExtensionGroup& group) {
  ExtensionGroupForm next;
  next.id = group.id;
  next.name = group.name;
  for (const auto& e : group.extensions) next.selected.insert(e.id);
  form = std::move(next);
}

std::vector<db::Extension> ExtensionsPage::FormChoices() const {
  std::vector<db::Extension> out;
  if (!form) return out;
  for (const auto& e : extensions) {
    if (ExtensionMatches(form->search, e)) out.push_back(e);
  }
  return out;
}

SelectFilteredState ExtensionsPage::FormSelectState() const {
  SelectFilteredState out;
  if (!form) return out;
  const std::vector<db::Extension> matches = FormChoices();
  const std::size_t n = matches.size();
  const std::size_t k =
      std::count_if(matches.begin(), matches.end(), [&](const auto& e) { return form->selected.contains(e.id); });
  // Only the extensions matching the form's search count. With five matches, two selected give
  // mixed and five give checked; with none, the box is unchecked and disabled.
  out.checked = n > 0 && k == n;
  out.mixed = k > 0 && k < n;
  out.disabled = n == 0 || form->saving;
  return out;
}

void ExtensionsPage::SetFormSelectFiltered(bool checked) {
  if (!form || FormSelectState().disabled) return;
  // Selected extensions hidden by the search keep their state, so a selection can be built up over
  // several searches.
  for (const auto& e : FormChoices()) {
    if (checked) {
      form->selected.insert(e.id);
    } else {
      form->selected.erase(e.id);
    }
  }
}

void ExtensionsPage::ToggleChoice(const std::string& id) {
  if (!form || form->saving) return;
  // erase returns 0 when the id was not selected, and only then is it inserted.
  if (!form->selected.erase(id)) form->selected.insert(id);
}

bool ExtensionsPage::CanSave() const { return form && !form->saving && !base::TrimSpace(form->name).empty(); }

void ExtensionsPage::CloseForm() {
  // The form is marked closed rather than destroyed, so its contents remain until another form is
  // opened.
  if (form && !form->saving) form->open = false;
}

void ExtensionsPage::SaveForm() {
  ExtensionBackend* backend = env_->extensions;
  if (!CanSave() || !backend) return;
  form->saving = true;
  form->err.clear();
  db::ExtensionGroup group;
  group.id = form->id;
  group.name = std::string(base::TrimSpace(form->name));
  group.browser_type = "larkspire";
  // Members come from the full loaded list, not the searched one, so hidden selections are saved
  // too. A selected id that is no longer in the list is left out.
  for (const auto& e : extensions) {
    if (form->selected.contains(e.id)) group.extensions.push_back(e);
  }
  using Saved = base::Result<db::ExtensionGroup>;
  Async<Saved>(
      *env_->jobs, alive_, [backend, group] { return backend->SaveExtensionGroup(group); },
      [this](Saved saved) {
        if (!form) return;
        form->saving = false;
        if (!saved) {
          // The error is shown in the form, which stays open with the name and selection intact
          // for another try.
          form->err = env_->ErrorText(saved.error());
          return;
        }
        form->open = false;
        env_->Notify("success", locales::ExtensionsGroupSaved());
        Load();
      });
}

}  // namespace wrenmoor::gui::kernels
