#include "gui/editor/editor_host.h"

#include <QPointer>
#include <QTimer>

#include "gui/editor/camera_check.h"
#include "gui/editor/profile_form.h"
#include "gui/kernels/install.h"
#include "gui/kernels/kernels_host.h"
#include "gui/kernels/rules.h"
#include "gui/kernels/section.h"
#include "gui/kit/file_dialogs.h"
#include "gui/kit/formats.h"
#include "gui/kit/relabel.h"
#include "gui/kit/runtime_text.h"
#include "gui/profiles/filters.h"
#include "gui/profiles/page.h"
#include "gui/profiles/profiles_list_view.h"
#include "gui/proxies/proxies_library_view.h"
#include "gui/shell/app.h"
#include "gui/shell/routes.h"
#include "locales/messages.h"
#include "services/browser_service.h"
#include "services/profile_service.h"

namespace wrenmoor::gui {

namespace l = locales;

class ProfileEditorHost::Jobs : public editor::EditorJobs {
 public:
  explicit Jobs(QtJobRunner& runner) : runner_(runner) {}
  void Start(std::function<std::function<void()>()> work) override { runner_.Start(std::move(work)); }

 private:
  QtJobRunner& runner_;
};

ProfileEditorHost::ProfileEditorHost(QWidget* window, EditorHostServices services, EditorHostHooks hooks,
                                     std::unique_ptr<editor::EditorBackend> backend)
    : QObject(window), window_(window), services_(services), hooks_(std::move(hooks)), backend_(std::move(backend)) {
  if (!backend_) {
    backend_ = std::make_unique<editor::EditorBackend>(editor::EditorBackend::Services{
        .browser = services_.browser,
        .groups = services_.groups,
        .proxies = services_.proxies,
        .extensions = services_.extensions,
        .cookies = services_.cookies,
    });
  }
  runner_ = std::make_unique<QtJobRunner>(this, [this] { Schedule(); });
  jobs_ = std::make_unique<Jobs>(*runner_);

  editor::EditorEnv env;
  env.backend = backend_.get();
  env.jobs = jobs_.get();
  env.error_text = [](const base::Error& e) { return RuntimeError(e); };
  env.latency_text = [](std::int64_t ms) { return FmtLatency(ms); };
  env.notify = [this](std::string_view kind, std::string_view text) { return hooks_.notify(kind, text); };
  env.dismiss = [this](std::string_view id) { hooks_.dismiss(id); };
  env.save = [this](bool create, bool replace_cookies, bool replace_tabs, std::function<void(base::Error)> done,
                    db::Profile profile) {
    Save(create, replace_cookies, replace_tabs, std::move(done), std::move(profile));
  };
  env.page_groups = hooks_.page_groups;
  env.page_group_revision = hooks_.page_group_revision;
  QPointer<QWidget> parent(window);
  env.pick_cookie_file = [parent] {
    const QString path = PickFileToOpen(parent, QString::fromStdString(l::DialogsDataImportCookies()));
    return editor::CookieFileChoice{.path = path.toStdString(), .err = {}};
  };
  if (hooks_.open_proxy_editor) {
    env.open_proxy_editor = [this](std::optional<db::Proxy> draft, const std::vector<db::Proxy>& upstreams,
                                   std::function<void(const db::Proxy&)> saved) {
      hooks_.open_proxy_editor(draft ? &*draft : nullptr, upstreams,
                               [this, saved = std::move(saved)](const db::Proxy& proxy) {
                                 saved(proxy);
                                 Schedule();
                               });
    };
  }
  env.install = services_.install;
  env.confirm = services_.confirm;
  env.host_platform = kernels::HostPlatform();
  form_ = std::make_unique<editor::ProfileForm>(std::move(env));
  if (services_.install) {
    // The install job outlives no window; the editor may go first.
    QPointer<ProfileEditorHost> self(this);
    services_.install->AddListener([self](const std::string& version, bool update) {
      if (!self) return;
      self->form_->Installed(version, update);
      self->Schedule();
    });
  }

  editor::CameraRuntimeCheck::Query query;
  if (services_.browser) {
    query = [browser = services_.browser]() -> base::Result<editor::CameraAvailability> {
      auto status = browser->GetFFmpegRuntimeStatus();
      if (!status) return base::Fail(status.error());
      return editor::CameraAvailability{.ready = status->Installed, .failure = RuntimeText(status->Error)};
    };
  }
  camera_ = std::make_unique<editor::CameraRuntimeCheck>(*form_, jobs_.get(), std::move(query),
                                                         [](const base::Error& e) { return RuntimeError(e); });
  EditorViewHooks view = hooks_.view;
  view.changed = [this] { Schedule(); };
  dialog_ = std::make_unique<ProfileEditorDialog>(window, *form_, *camera_, std::move(view));
  // An open draft is drawn again at once in the new language.
  Relabel(this, [this] {
    if (form_->open) Schedule();
  });
}

ProfileEditorHost::~ProfileEditorHost() {
  // The jobs' completions hold the form: they end first.
  runner_->Wait();
  dialog_.reset();
}

void ProfileEditorHost::Open(const db::Profile* profile) {
  form_->Show(profile);
  dialog_->Refresh();
}

bool ProfileEditorHost::is_open() const { return form_->open; }

void ProfileEditorHost::Groups(const std::vector<db::Group>& groups) {
  form_->groups = groups;
  Schedule();
}

void ProfileEditorHost::Restyle(const KitStyle& style) { dialog_->Restyle(style); }

void ProfileEditorHost::Schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    scheduled_ = false;
    dialog_->Refresh();
  });
}

void ProfileEditorHost::Wait() { runner_->Wait(); }

// The list page's save: the service call in the background, the toasts
// and the list's row on the event loop. Its completion always runs, the
// editor's session notwithstanding.
void ProfileEditorHost::Save(bool create, bool replace_cookies, bool replace_tabs,
                             std::function<void(base::Error)> done, db::Profile profile) {
  services::ProfileService* service = services_.profiles;
  if (!service) {
    done(base::Error::New(l::ProfileFormFailedToCreateProfile()));
    return;
  }
  if (create) {
    const std::string toast = hooks_.notify("loading", l::ProfileFormCreatingProfile());
    runner_->Start([this, service, toast, done, profile = std::move(profile)]() mutable -> std::function<void()> {
      auto made = std::make_shared<base::Result<db::Profile>>(service->CreateProfile(std::move(profile)));
      return [this, made, toast, done] {
        hooks_.dismiss(toast);
        base::Error error;
        if (!*made) {
          error = made->error();
        } else if ((*made)->id.empty()) {
          error = base::Error::New(l::ProfileFormCreatingTheProfileReturnedNoResultTryAgain());
        }
        if (error) {
          const std::string text = RuntimeError(error);
          hooks_.notify("error", text.empty() ? l::ProfileFormFailedToCreateProfile() : text);
          done(error);
          return;
        }
        hooks_.created(**made);
        hooks_.notify("success", l::ProfileFormProfileCreated());
        done(base::Error());
      };
    });
    return;
  }
  if (!hooks_.can_edit(profile.id)) {
    done(base::Error::New(l::ProfileFormStopTheRunningProfileBeforeChangingItsSettings()));
    return;
  }
  const std::string toast = hooks_.notify("loading", l::ProfileFormSavingProfile());
  runner_->Start([this, service, toast, done, replace_cookies, replace_tabs,
                  profile = std::move(profile)]() mutable -> std::function<void()> {
    const std::string id = profile.id;
    db::Profile saved = profile;
    auto error = std::make_shared<base::Error>(
        service->UpdateProfileWithBrowserData(std::move(profile), replace_cookies, replace_tabs));
    auto record = std::make_shared<db::Profile>(std::move(saved));
    if (!*error) {
      // A failed re-read only means the saved record is shown.
      auto read = service->GetProfile(id);
      if (read && *read) {
        *record = **read;
      } else {
        record->device_details.reset();
      }
    }
    return [this, error, record, toast, done] {
      hooks_.dismiss(toast);
      if (*error) {
        const std::string text = RuntimeError(*error);
        hooks_.notify("error", text.empty() ? l::ProfileFormFailedToUpdateProfile() : text);
        done(*error);
        return;
      }
      hooks_.updated(*record);
      hooks_.notify("success", l::ProfileFormProfileSaved());
      done(base::Error());
    };
  });
}

ProfileEditorHost* AttachProfileEditor(App& app, QWidget* window, profiles::PageEnv& env,
                                       std::function<ProfilesListView*()> view, std::function<void()> refresh_window) {
  App* a = &app;
  const Services& s = app.services();
  EditorHostHooks hooks;
  hooks.view.shown = [a] { return LocationPath(a->router().location()) == "/profiles"; };
  hooks.view.navigate = [a, refresh_window](std::string location) {
    a->PushRoute(std::move(location));
    refresh_window();
  };
  hooks.view.network = [a]() -> const services::NetworkCheckResult* {
    return a->network.result ? &*a->network.result : nullptr;
  };
  hooks.view.network_checking = [a] { return a->network.checking; };
  hooks.view.language = [] { return BackendLanguage(); };
  hooks.view.app = a;
  // The group choices of the list page without "All Groups"; "No Group"
  // then comes first and clears the group.
  hooks.view.group_choices = [view](const std::vector<db::Group>& groups) {
    std::vector<profiles::GroupFilterChoice> choices = view()->page().GroupChoices(groups);
    if (!choices.empty()) choices.erase(choices.begin());
    if (!choices.empty()) choices.front().value.clear();
    return choices;
  };
  hooks.notify = [a](std::string_view kind, std::string_view text) { return a->Notify(kind, text); };
  hooks.dismiss = [a](std::string_view id) { a->Dismiss(id); };
  hooks.can_edit = [view](const std::string& id) { return view()->page().CanEdit(id, false).allowed; };
  hooks.created = [view](const db::Profile& p) {
    profiles::ProfilesPage& page = view()->page();
    page.profiles.insert(page.profiles.begin(), p);
    page.Changed();
    view()->Schedule();
  };
  hooks.updated = [view](const db::Profile& p) {
    profiles::ProfilesPage& page = view()->page();
    for (db::Profile& row : page.profiles) {
      if (row.id == p.id) row = p;
    }
    page.Changed();
    view()->Schedule();
  };
  hooks.open_proxy_editor = [a](const db::Proxy* draft, const std::vector<db::Proxy>& upstreams,
                                std::function<void(const db::Proxy&)> saved) {
    if (a->proxies.open_editor) a->proxies.open_editor(draft, upstreams, std::move(saved));
  };
  hooks.page_groups = [view] { return view()->page().group_list; };
  hooks.page_group_revision = [view] { return static_cast<std::int64_t>(view()->page().group_revision); };
  auto* host = new ProfileEditorHost(window,
                                     EditorHostServices{.profiles = s.profile,
                                                        .browser = s.browser,
                                                        .groups = s.group,
                                                        .proxies = s.proxy,
                                                        .extensions = s.extension,
                                                        .cookies = s.cookie,
                                                        .install = &a->kernels().install(),
                                                        .confirm = &a->kernels().confirm()},
                                     std::move(hooks));
  env.open_editor = [a, host](const db::Profile* p) {
    host->Restyle(KitStyle::Of(a->theme(), a->system_appearance().high_contrast));
    host->Open(p);
  };
  env.editor_open = [host] { return host->is_open(); };
  a->kernels().env().editor_awaits = [host]() -> std::optional<std::string> {
    return host->form().open ? host->form().await_install : std::string();
  };
  env.editor_groups = [host](const std::vector<db::Group>& groups) { host->Groups(groups); };
  return host;
}

}  // namespace wrenmoor::gui
