// The bulk import dialog's jobs, the exports and the link copy of the
// proxies page. The formats are the proxy service's; the native file
// dialogs are asked on the event loop (the toolkit needs its own thread),
// then the job starts with the chosen path.
#include "gui/proxies/proxies.h"
#include "locales/messages.h"

namespace wrenmoor::gui::proxies {

void ProxiesPage::OpenImport() {
  importer = ProxyImportState();
  importer.open = true;
}

void ProxiesPage::Pick() {
  if (importer.picking) return;
  importer.picking = true;
  FileChoice choice;
  if (env_.open_file) {
    FileDialog dialog{.title = locales::ProxyImportSelectJSONProxiesFile(),
                      .filter_name = "JSON",
                      .extension = "json",
                      .file_name = ""};
    choice = env_.open_file(dialog);
  } else {
    choice.cancelled = true;
  }
  importer.picking = false;
  if (choice.cancelled) return;
  if (choice.err) {
    env_.Failed(choice.err, locales::ProxyImportImportFailed());
    return;
  }
  if (!choice.path.empty()) importer.path = choice.path;
}

void ProxiesPage::ImportProxies() {
  if (importer.busy || !env_.proxy || !env_.jobs) return;
  importer.busy = true;
  const std::string toast = env_.Notify("loading", locales::ProxyImportImportingProxies());
  ProxyBackend* backend = env_.proxy;
  const bool json = importer.format == "json";
  const std::string input = json ? importer.path : importer.text;
  env_.jobs->Start([this, backend, json, input, toast]() -> std::function<void()> {
    base::Result<services::ImportProxiesResult> result =
        json ? backend->ImportProxiesJSONFile(input)
             : base::Result<services::ImportProxiesResult>(backend->ImportProxies(input));
    return [this, toast, result = std::move(result)] {
      importer.busy = false;
      env_.Dismiss(toast);
      if (!result) {
        importer.result = services::ImportProxiesResult{.imported = 0, .errors = {env_.ErrorText(result.error())}};
        env_.Failed(result.error(), locales::ProxyImportImportFailed());
        return;
      }
      importer.result = *result;
      if (result->imported <= 0) return;
      ++revision;
      Load(false);
      env_.Notify("success", locales::ProxiesImported(result->imported));
    };
  });
}

void ProxiesPage::CopyURI(const std::string& id) {
  if (!env_.proxy || !env_.jobs) return;
  ProxyBackend* backend = env_.proxy;
  services::ClipboardWrite write = env_.clipboard;
  env_.jobs->Start([this, backend, id, write]() -> std::function<void()> {
    base::Error err = backend->CopyProxyURI(id, write);
    return [this, err] {
      if (err) {
        env_.Notify("error", locales::ProxiesCopyFailed() + "：" + env_.ErrorText(err));
      } else {
        env_.Notify("success", locales::ProxiesCopiedURI());
      }
    };
  });
}

void ProxiesPage::Export(const std::string& format) {
  if (!env_.proxy || !env_.jobs) return;
  ProxyBackend* backend = env_.proxy;
  if (format == "lines") {
    services::ClipboardWrite write = env_.clipboard;
    env_.jobs->Start([this, backend, write]() -> std::function<void()> {
      auto count = backend->CopyExportedProxyURIs(write);
      return [this, count = std::move(count)] {
        if (!count) {
          env_.Failed(count.error(), locales::ProxyImportExportFailed());
        } else if (*count > 0) {
          env_.Notify("success", locales::ProxyURIsCopied(*count));
        } else {
          env_.Notify("error", locales::ProxyImportNoProxiesToExport());
        }
      };
    });
    return;
  }
  FileChoice choice;
  if (env_.save_file) {
    choice = env_.save_file({.title = locales::ProxyImportSaveProxiesAsJSON(),
                             .filter_name = "JSON",
                             .extension = "json",
                             .file_name = "proxies.json"});
  } else {
    choice.cancelled = true;
  }
  if (choice.cancelled) return;
  if (choice.err) {
    env_.Failed(choice.err, locales::ProxyImportExportFailed());
    return;
  }
  if (choice.path.empty()) return;
  env_.jobs->Start([this, backend, path = choice.path]() -> std::function<void()> {
    auto written = backend->ExportProxiesJSONFile(path);
    return [this, path, written = std::move(written)] {
      if (!written) {
        env_.Failed(written.error(), locales::ProxyImportExportFailed());
      } else {
        env_.Notify("success", locales::ProxyImportSavedJSON(path));
      }
    };
  });
}

}  // namespace wrenmoor::gui::proxies
