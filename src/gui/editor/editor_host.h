// The profile editor as the main window holds it: the form over the
// services with its background jobs, the list page's save (a created
// profile first in the list, an updated one replaced in place, behind a
// loading toast), the camera runtime check and the dialog.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/group.h"
#include "db/profile.h"
#include "db/proxy.h"
#include "gui/editor/editor_dialog.h"

class QWidget;

namespace wrenmoor::services {
class BrowserService;
class CookieService;
class ExtensionService;
class GroupService;
class ProfileService;
class ProxyService;
}  // namespace wrenmoor::services

namespace wrenmoor::gui {

class App;
class ProfilesListView;
class QtJobRunner;

namespace editor {
class EditorBackend;
}
namespace kernels {
class KernelInstall;
struct KernelConfirm;
}  // namespace kernels
namespace profiles {
struct PageEnv;
}

struct EditorHostServices {
  services::ProfileService* profiles = nullptr;
  services::BrowserService* browser = nullptr;
  services::GroupService* groups = nullptr;
  services::ProxyService* proxies = nullptr;
  services::ExtensionService* extensions = nullptr;
  services::CookieService* cookies = nullptr;
  // The application's kernel install job and its confirmation.
  kernels::KernelInstall* install = nullptr;
  kernels::KernelConfirm* confirm = nullptr;
};

struct EditorHostHooks {
  EditorViewHooks view;
  std::function<std::string(std::string_view kind, std::string_view text)> notify =
      [](std::string_view, std::string_view) { return std::string(); };
  std::function<void(std::string_view id)> dismiss = [](std::string_view) {};
  // The list page's edit check of a stored profile (no toast).
  std::function<bool(const std::string& id)> can_edit = [](const std::string&) { return true; };
  // A created profile (put first) and an updated one (its row replaced).
  std::function<void(const db::Profile&)> created = [](const db::Profile&) {};
  std::function<void(const db::Profile&)> updated = [](const db::Profile&) {};
  // The list page's groups and the counter its group reloads raise.
  std::function<std::vector<db::Group>()> page_groups;
  std::function<std::int64_t()> page_group_revision;
  // The application's proxy editor on a draft (a new proxy when none);
  // none: the editor cannot add a proxy.
  std::function<void(const db::Proxy* draft, const std::vector<db::Proxy>& upstreams,
                     std::function<void(const db::Proxy&)> saved)>
      open_proxy_editor;
};

class ProfileEditorHost : public QObject {
 public:
  // `backend`: none for the services' own calls.
  ProfileEditorHost(QWidget* window, EditorHostServices services, EditorHostHooks hooks,
                    std::unique_ptr<editor::EditorBackend> backend = nullptr);
  ~ProfileEditorHost() override;

  // New (none) or a stored profile.
  void Open(const db::Profile* profile);
  bool is_open() const;
  // The list page reloaded its groups while the editor is open.
  void Groups(const std::vector<db::Group>& groups);
  void Restyle(const KitStyle& style);
  // A redraw on the next pass of the event loop (one for many asks).
  void Schedule();
  // Waits for the background work started so far.
  void Wait();

  editor::ProfileForm& form() noexcept { return *form_; }
  editor::CameraRuntimeCheck& camera() noexcept { return *camera_; }
  ProfileEditorDialog& dialog() noexcept { return *dialog_; }

 private:
  void Save(bool create, bool replace_cookies, bool replace_tabs, std::function<void(base::Error)> done,
            db::Profile profile);

  QWidget* window_;
  EditorHostServices services_;
  EditorHostHooks hooks_;
  std::unique_ptr<editor::EditorBackend> backend_;
  std::unique_ptr<QtJobRunner> runner_;
  class Jobs;
  std::unique_ptr<Jobs> jobs_;
  std::unique_ptr<editor::ProfileForm> form_;
  std::unique_ptr<editor::CameraRuntimeCheck> camera_;
  std::unique_ptr<ProfileEditorDialog> dialog_;
  bool scheduled_ = false;
};

// The main window's editor: made over the App's services and tied to the
// profile list page that `view` gives once it exists (its New and Edit
// actions open it, its saves land in the page's list); `refresh_window`
// redraws the window after the editor moved to another page.
ProfileEditorHost* AttachProfileEditor(App& app, QWidget* window, profiles::PageEnv& env,
                                       std::function<ProfilesListView*()> view, std::function<void()> refresh_window);

}  // namespace wrenmoor::gui
