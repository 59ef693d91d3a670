// The profile list's actions: each runs its service call in the background
// and changes the page's copy only after the service confirmed the change.
#include <algorithm>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/profiles/async.h"
#include "gui/profiles/page.h"
#include "gui/proxies/display.h"
#include "locales/messages.h"
#include "services/browser_service.h"
#include "services/profile_service.h"
#include "services/proxy_service.h"
#include "services/proxy_test_result.h"

namespace wrenmoor::gui::profiles {
namespace {

// These four statuses block editing. Other transient ones, such as kDuplicating, give false here.
bool BusyStatus(std::string_view status) {
  return status == kQueued || status == kChecking || status == kStopping || status == kLaunching;
}

}  // namespace

// Picks the text for a failed call: a message that is empty or only white space gives the caller's
// fallback, anything else goes through env_.error_text.
std::string ProfilesPage::Failure(const base::Error& e, std::string_view fallback) const {
  if (base::TrimSpace(e.message()).empty()) return std::string(fallback);
  return env_.error_text(e);
}

void ProfilesPage::Failed(const base::Error& e, std::string_view fallback) {
  env_.notify("error", Failure(e, fallback));
}

// Either source is enough. A profile whose record says stopped is still busy while ui_status holds
// kLaunching, and a running record is busy with no entry at all.
bool ProfilesPage::Busy(const db::Profile& profile) const {
  if (const auto status = ui_status.find(profile.id); status != ui_status.end() && BusyStatus(status->second)) {
    return true;
  }
  return profile.status == db::kProfileStatusRunning;
}

// Gate for the edits below. An unknown id gives a default result without a message; a busy profile
// is returned with allowed set to false, so callers must test allowed and not just the pointer.
// Pass notify as false when checking many rows, to avoid one message for each.
ProfilesPage::EditCheck ProfilesPage::CanEdit(std::string_view id, bool notify) {
  const db::Profile* p = Find(id);
  if (!p) return {};
  if (Busy(*p)) {
    if (notify) env_.notify("error", locales::ProfileFormStopTheRunningProfileBeforeChangingItsSettings());
    return {.profile = p, .allowed = false};
  }
  return {.profile = p, .allowed = true};
}

// The stored profile is read again and only the one field changed, so that
// a change made meanwhile elsewhere (the REST API, another window) stays.
void ProfilesPage::Save(const std::string& id, std::string success, std::string failure,
                        std::function<void(db::Profile&)> change) {
  if (!env_.profiles) return;
  // Marks the row until the completion below removes it, which happens before the result is looked
  // at, so a failed save does not leave the mark behind.
  busy_cells.insert(id);
  // The job captures the service, id and change by value and not the page, so the page's members
  // are touched only in the completion.
  Async<base::Result<db::Profile>>(
      *env_.jobs, alive_,
      [service = env_.profiles, id, change = std::move(change)] {
        // The empty Error returned from the callback tells PatchProfile that the change was
        // applied without a failure.
        return service->PatchProfile(id, [&](db::Profile& p) {
          change(p);
          return base::Error();
        });
      },
      [this, id, success = std::move(success), failure = std::move(failure)](base::Result<db::Profile> saved) {
        busy_cells.erase(id);
        if (!saved) {
          Failed(saved.error(), failure);
          return;
        }
        // The page takes over the record the service returned, not the value typed in, so fields
        // changed elsewhere show up as well.
        ReplaceRecord(std::move(*saved));
        env_.notify("success", success);
      });
}

// CanEdit reports a refusal itself, so this and the setters below return silently. The lambda
// copies the new value instead of moving it, so calling it again would give the same result.
void ProfilesPage::UpdateName(const std::string& id, std::string name) {
  if (!CanEdit(id, true).allowed) return;
  Save(id, locales::ProfilesNameUpdated(), locales::ProfilesFailedToUpdateName(),
       [name = std::move(name)](db::Profile& p) { p.name = name; });
}

void ProfilesPage::UpdateNotes(const std::string& id, std::string notes) {
  if (!CanEdit(id, true).allowed) return;
  Save(id, locales::ProfilesNotesSaved(), locales::ProfilesFailedToSaveNotes(),
       [notes = std::move(notes)](db::Profile& p) { p.notes = notes; });
}

// An absent group_id is written as it is and takes the profile out of its group.
void ProfilesPage::UpdateGroup(const std::string& id, std::optional<std::string> group_id) {
  if (!CanEdit(id, true).allowed) return;
  Save(id, locales::ProfilesGroupUpdated(), locales::ProfilesFailedToUpdateGroup(),
       [group_id = std::move(group_id)](db::Profile& p) { p.group_id = group_id; });
}

void ProfilesPage::UpdateProxy(const std::string& id, std::optional<std::string> proxy_id) {
  if (!CanEdit(id, true).allowed) return;
  Save(id, locales::ProfilesProxyUpdated(), locales::ProfilesFailedToUpdateProxy(),
       [proxy_id = std::move(proxy_id)](db::Profile& p) {
         p.proxy_id = proxy_id;
         // Without a proxy id the profile's own proxy settings go too, so choosing no proxy clears
         // both. With an id, p.proxy is left as it was.
         if (!proxy_id) p.proxy.reset();
       });
}

void ProfilesPage::UpdateTags(const std::string& id, std::vector<std::string> tags,
                              std::function<void(base::Error)> done) {
  // Unlike the setters above, this reads the stored profile first, checks it, and starts the patch
  // from the completion of that read. Failures go to done and not to a notification, so the caller
  // decides how to show them.
  if (!env_.profiles) return;
  Async<base::Result<std::optional<db::Profile>>>(
      *env_.jobs, alive_, [service = env_.profiles, id] { return service->GetProfile(id); },
      [this, id, tags = std::move(tags),
       done = std::move(done)](base::Result<std::optional<db::Profile>> read) mutable {
        if (!read) return done(read.error());
        // The read itself worked but found no profile, which is a different case from the error
        // above.
        if (!*read) return done(base::Error::New(locales::ProfilesProfileNotFoundRefreshTheList()));
        const auto status = ui_status.find(id);
        // An entry in ui_status decides alone; the status just read counts only when there is
        // none. A stopped profile marked kQueued is therefore refused.
        const bool busy =
            status != ui_status.end() ? BusyStatus(status->second) : (*read)->status == db::kProfileStatusRunning;
        if (busy) return done(base::Error::New(locales::ProfileFormStopTheRunningProfileBeforeChangingItsSettings()));
        // UniqueTags runs once while the job is being built, and the patch writes that finished
        // list over the old one.
        Async<base::Result<db::Profile>>(
            *env_.jobs, alive_,
            [service = env_.profiles, id, cleaned = UniqueTags(tags)] {
              return service->PatchProfile(id, [&](db::Profile& p) {
                p.tags = cleaned;
                return base::Error();
              });
            },
            [this, done = std::move(done)](base::Result<db::Profile> saved) {
              if (!saved) return done(saved.error());
              ReplaceRecord(std::move(*saved));
              env_.notify("success", locales::ProfilesTagsUpdated());
              // An empty Error means success to the caller; it comes after the page has the new
              // record.
              done({});
            });
      });
}

void ProfilesPage::DeleteTag(const std::string& tag, std::function<void(base::Error)> done) {
  if (!env_.profiles) return;
  // The service removes the tag from the stored profiles. The completion then repeats the removal
  // on the page's own records instead of loading them again.
  Async<base::Result<std::int64_t>>(
      *env_.jobs, alive_, [service = env_.profiles, tag] { return service->DeleteProfileTag(tag); },
      [this, tag, done = std::move(done)](base::Result<std::int64_t> removed) {
        if (!removed) return done(removed.error());
        for (auto& p : profiles) {
          // A profile without a tag list is left alone; one whose last tag is removed keeps an
          // empty list.
          if (!p.tags) continue;
          std::vector<std::string> kept;
          for (const auto& t : *p.tags) {
            // Only the stored tag is trimmed, so deleting "work" also removes " work ", while the
            // tag passed in is compared as given.
            if (base::TrimSpace(t) != tag) kept.push_back(t);
          }
          p.tags = std::move(kept);
          ForgetSearchText(p.id);
        }
        // The records were edited in place, so epoch_ is advanced here by hand, as the other
        // actions do after adding or erasing rows.
        ++epoch_;
        // Otherwise the list would stay filtered by a tag that was just deleted.
        std::erase(filter_tags, tag);
        // The number shown is the one the service returned, not a count of the rows changed on the
        // page.
        env_.notify("success", locales::ProfilesTagDeleted(tag, *removed));
        done({});
      });
}

void ProfilesPage::LaunchOne(const std::string& id) {
  const db::Profile* p = Find(id);
  if (!p) return;
  if (!KernelSupported(*p)) {
    env_.notify("error", locales::ProfilesUnsupportedBrowserStart());
    return;
  }
  // Run gets a copy of the record in a list of one, so single and batch launches take the same
  // path.
  launch_->Run({*p});
}

void ProfilesPage::Stop(const std::string& id) {
  if (!env_.browser) return;
  const db::Profile* p = Find(id);
  // The name is copied now for the later message, because the row may be gone by then. A profile
  // missing from the list is still stopped, under the name "Profile".
  const std::string name = p ? p->name : "Profile";
  SetStatus(id, kStopping);
  Async<base::Error>(
      *env_.jobs, alive_, [browser = env_.browser, id] { return browser->StopProfile(id); },
      [this, id, name](base::Error failed) {
        if (!failed) {
          // The row is looked up again, since the list may have changed while the job ran and the
          // earlier pointer may no longer hold.
          if (db::Profile* p = Find(id)) p->status = db::kProfileStatusStopped;
          SetStatus(id, "");
          env_.notify("success", locales::ProfileStopped(name));
          return;
        }
        // A failed stop does not tell whether the browser is still up, so a second job asks, and
        // the record takes its status from the answer. The message still reports the first error,
        // and kStopping stays in place until the answer arrives.
        Async<bool>(
            *env_.jobs, alive_, [browser = env_.browser, id] { return browser->IsProfileRunning(id); },
            [this, id, failed](bool running) {
              if (db::Profile* p = Find(id))
                p->status = running ? db::kProfileStatusRunning : db::kProfileStatusStopped;
              SetStatus(id, "");
              Failed(failed, locales::ProfilesFailedToStopProfile());
            });
      });
}

void ProfilesPage::Duplicate(const std::string& id) {
  const db::Profile* p = Find(id);
  if (!p || !env_.profiles) return;
  if (!KernelSupported(*p)) {
    env_.notify("error", locales::ProfilesUnsupportedBrowserStart());
    return;
  }
  // Kept as a string because the completion runs later, when p may no longer point at this row.
  const std::string name = p->name;
  SetStatus(id, kDuplicating);
  // The copy's name is built from the page's record: "Work" becomes "Work (copy)".
  Async<base::Result<db::Profile>>(
      *env_.jobs, alive_,
      [service = env_.profiles, id, copy = name + " (copy)"] { return service->DuplicateProfile(id, copy); },
      [this, id, name](base::Result<db::Profile> made) {
        SetStatus(id, "");
        if (!made) {
          Failed(made.error(), locales::ProfilesFailedToDuplicateProfile());
          return;
        }
        // The new record goes to the front of the page's list without a reload.
        profiles.insert(profiles.begin(), std::move(*made));
        ++epoch_;
        env_.notify("success", locales::ProfileDuplicated(name));
      });
}

void ProfilesPage::Remove(const std::string& id) {
  // The check comes first so that a running profile gets its message; check.profile may be used
  // only once allowed is true.
  const EditCheck check = CanEdit(id, true);
  if (!check.allowed || !env_.profiles) return;
  const std::string name = check.profile->name;
  SetStatus(id, kDeleting);
  Async<base::Error>(
      *env_.jobs, alive_, [service = env_.profiles, id] { return service->DeleteProfile(id); },
      [this, id, name](base::Error failed) {
        SetStatus(id, "");
        if (failed) {
          Failed(failed, locales::ProfilesFailedToDeleteProfile());
          return;
        }
        std::erase_if(profiles, [&](const db::Profile& p) { return p.id == id; });
        // The selection is cleared along with the row, so a later batch action cannot pick up an
        // id that no longer exists.
        selected.erase(id);
        ++epoch_;
        env_.notify("success", locales::ItemDeleted(name));
      });
}

void ProfilesPage::CheckProxy(const std::string& id) {
  // Allows one check at a time for a profile. The completion erases the id before it looks at the
  // result, so a failed check can be repeated.
  if (proxy_checks.contains(id) || !env_.browser) return;
  const db::Profile* p = Find(id);
  if (!p) return;
  // The result is filed by the proxy settings the page held at the start, even if the profile is
  // edited while the test runs.
  db::Profile copy = *p;
  proxy_checks.insert(id);
  const std::string toast = env_.notify("loading", locales::ProfilesCheckingProxy());
  Async<base::Result<services::TestProxyResult>>(
      *env_.jobs, alive_, [browser = env_.browser, id] { return browser->TestProfileProxy(id); },
      [this, id, copy = std::move(copy), toast](base::Result<services::TestProxyResult> tested) {
        proxy_checks.erase(id);
        env_.dismiss(toast);
        if (!tested) {
          env_.notify("error", env_.error_text(tested.error()));
          return;
        }
        // A call that succeeds but brings no address counts as a failed check.
        if (tested->ip.empty()) {
          env_.notify("error", locales::ProfilesProxyCheckFailure());
          return;
        }
        // Without a clock function the result carries the time 0.
        const std::int64_t at = env_.unix_millis ? env_.unix_millis() : 0;
        const ProxyTestResult result = proxies::TestResultOf(*tested, at);
        // A result for a saved proxy is kept under the proxy's id, so it belongs to that proxy and
        // not to this profile. With an absent or empty id it is kept under the profile's id, next
        // to a signature of the settings it was made with.
        if (copy.proxy_id && !copy.proxy_id->empty()) {
          const std::string proxy_id = *copy.proxy_id;
          if (env_.remember_proxy_test) env_.remember_proxy_test(proxy_id, result);
          ++epoch_;
          if (env_.proxies) {
            Async<base::Result<std::optional<db::Proxy>>>(
                *env_.jobs, alive_,
                [proxies_service = env_.proxies, proxy_id] { return proxies_service->GetProxy(proxy_id); },
                [this, proxy_id](base::Result<std::optional<db::Proxy>> read) {
                  // The result is already kept, so a failed read here only leaves the page's older
                  // proxy record in place, without a message.
                  if (!read || !*read) return;
                  proxies[proxy_id] = std::move(**read);
                  // Advanced a second time because this read ends after the first step was
                  // counted.
                  ++epoch_;
                });
          }
        } else {
          inline_checks[id] = InlineProxyCheck{.signature = InlineSignature(copy), .result = result};
        }
        env_.notify("success", locales::ProfilesProxyCheckSuccess(result.ip, "") + env_.latency_text(result.latency));
      });
}

void ProfilesPage::ExportConfiguration(const std::string& id) {
  if (exports.contains(id) || !env_.browser) return;
  const db::Profile* p = Find(id);
  if (!p) return;
  // A display_id of 12 gives "profile-12.json"; zero or a negative number gives the general name.
  const std::string file_name =
      p->display_id > 0 ? base::Sprintf("profile-%d.json", p->display_id) : std::string("profile-config.json");
  // Set before the path is asked for and held until the file is written, so a second export of the
  // same profile is refused meanwhile. Each way out below has to erase it again.
  exports.insert(id);
  if (!env_.save_path) {
    exports.erase(id);
    return;
  }
  env_.save_path(locales::ProfileCardExportConfiguration(), file_name,
                 [this, alive = std::weak_ptr<bool>(alive_), id](base::Result<std::string> path) {
                   // This callback does not go through Async, so it checks for itself that the
                   // page still exists before it touches any member.
                   if (!alive.lock()) return;
                   // An empty path ends the export silently, while an error is also reported.
                   if (!path || path->empty()) {
                     exports.erase(id);
                     if (!path) Failed(path.error(), locales::ProfilesConfigurationExportFailed());
                     return;
                   }
                   // The loading message waits until there is a path, so it does not show while
                   // the user is still being asked.
                   const std::string toast = env_.notify("loading", locales::ProfilesExportingConfiguration());
                   Async<base::Result<std::string>>(
                       *env_.jobs, alive_,
                       [browser = env_.browser, id, destination = *path] {
                         return browser->ExportProfileConfiguration(id, destination);
                       },
                       [this, id, toast](base::Result<std::string> written) {
                         env_.dismiss(toast);
                         exports.erase(id);
                         if (!written) {
                           Failed(written.error(), locales::ProfilesConfigurationExportFailed());
                           return;
                         }
                         env_.notify("success", locales::ProfilesConfigurationExported());
                       });
                 });
}

// An empty id opens the editor with a null record. Any other id must be known, have a supported
// kernel and not be busy, tested in that order, so at most one message appears.
void ProfilesPage::Edit(const std::string& id) {
  // New Profile: the editor on a new record.
  if (id.empty()) {
    if (env_.open_editor) env_.open_editor(nullptr);
    return;
  }
  const db::Profile* p = Find(id);
  if (!p) return;
  if (!KernelSupported(*p)) {
    env_.notify("error", locales::ProfilesUnsupportedBrowserStart());
    return;
  }
  if (CanEdit(id, true).allowed && env_.open_editor) env_.open_editor(p);
}

void ProfilesPage::BatchLaunch(const std::vector<const db::Profile*>& rows) {
  std::vector<db::Profile> chosen;
  for (const db::Profile* row : rows) {
    // Stricter than Busy: a row with any entry in ui_status is left out, so one being duplicated
    // or deleted is not launched either. Rows are skipped without a message.
    if (!selected.contains(row->id) || row->status == db::kProfileStatusRunning || ui_status.contains(row->id))
      continue;
    chosen.push_back(*row);
  }
  launch_->Run(chosen);
}

void ProfilesPage::BatchStop(const std::vector<const db::Profile*>& rows) {
  // The ids are copied before the first Stop, so the second loop does not rely on the row pointers
  // while Stop changes the page's state. Each profile then gets its own job and its own message.
  std::vector<std::string> ids;
  for (const db::Profile* row : rows) {
    if (selected.contains(row->id) && row->status == db::kProfileStatusRunning) ids.push_back(row->id);
  }
  for (const auto& id : ids) Stop(id);
}

void ProfilesPage::BatchRemove() {
  std::vector<std::string> kept;
  for (const auto& [id, on] : selected) {
    // Busy profiles are dropped silently: with three selected and one running, the other two are
    // deleted. Only when nothing is left does the message below appear.
    if (on && CanEdit(id, false).allowed) kept.push_back(id);
  }
  if (kept.empty()) {
    env_.notify("error", locales::ProfilesStopTheSelectedProfilesBeforeDeletingThem());
    return;
  }
  if (!env_.profiles) return;
  for (const auto& id : kept) SetStatus(id, kDeleting);
  const std::string toast = env_.notify("loading", locales::ProfilesDeleting(static_cast<std::int64_t>(kept.size())));
  Async<std::set<std::string>>(
      *env_.jobs, alive_,
      [service = env_.profiles, kept] {
        std::set<std::string> deleted;
        for (const auto& id : kept) {
          // DeleteProfile returns an Error that is false on success. A failure does not end the
          // loop, so the remaining profiles are still tried.
          if (!service->DeleteProfile(id)) deleted.insert(id);
        }
        return deleted;
      },
      [this, kept, toast](std::set<std::string> deleted) {
        env_.dismiss(toast);
        // Goes over kept and not deleted, so the rows that could not be deleted lose their
        // kDeleting status too.
        for (const auto& id : kept) SetStatus(id, "");
        std::erase_if(profiles, [&](const db::Profile& p) { return deleted.contains(p.id); });
        // Profiles that could not be deleted stay selected, ready for another try.
        for (const auto& id : deleted) selected.erase(id);
        ++epoch_;
        // Cannot go below zero, since deleted holds only ids taken from kept. With five tried and
        // three deleted it is 2, and both messages appear.
        const auto failed = static_cast<std::int64_t>(kept.size() - deleted.size());
        if (!deleted.empty())
          env_.notify("success", locales::ProfilesDeleted(static_cast<std::int64_t>(deleted.size())));
        if (failed > 0) env_.notify("error", locales::ProfilesCouldNotDeleteProfilesEnsureTheyAreStoppedAnd(failed));
      });
}

}  // namespace wrenmoor::gui::profiles
