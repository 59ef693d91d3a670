// The in-app extension store: one web-page window per store name, the
// script the extension service gives injected into each of its pages, the
// page's messages received over a web channel object "ExtensionStore" of
// that window, and the answers evaluated back in the page.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "services/extension_store.h"

class QWebEngineView;

namespace wrenmoor::services {
class ExtensionService;
}

namespace wrenmoor::desktop {

// The two hosts of the Chrome Web Store, current and former.
inline constexpr std::string_view kChromeStoreHosts[] = {"chromewebstore.google.com", "chrome.google.com"};

// An https address whose host, lower-cased and without its port, is one of
// the store's hosts.
bool TrustedChromeStoreURL(std::string_view url);

struct ExtensionStoreOptions {
  // A further root, PEM, that the store pages' certificates may chain to
  // (a loopback store); empty: the system's roots only.
  std::string extra_root_pem;
  // Whether pages load their icons.
  bool page_icons = true;
};

class ExtensionStore : public QObject {
 public:
  explicit ExtensionStore(services::ExtensionService& extensions, ExtensionStoreOptions options = {});
  // Closes the store.
  ~ExtensionStore() override;
  ExtensionStore(const ExtensionStore&) = delete;
  ExtensionStore& operator=(const ExtensionStore&) = delete;

  // Shows the window of the request's name, made on first use; a window
  // already there is retitled and sent back to the request's address. Any
  // thread: the work is done on the GUI thread, and a caller on another
  // thread waits until it is done or the store closes.
  base::Error Open(const services::ExtensionStoreWindow& request);
  // Open for the extension service; once the store has closed (or is gone)
  // it answers "extension store is unavailable".
  services::ExtensionStoreOpener Opener();
  // Refuses every open from now on, those still waiting for the GUI thread
  // included, closes the windows and cancels the store downloads; it waits
  // for no download, only for install threads to leave after the
  // cancellation. GUI thread, before the event loop's last users wait for
  // their work (an open waits for the loop).
  void Close();

  // A message of the page shown in `window` (GUI thread).
  base::Error Message(QWebEngineView* window, const std::string& message);

  // The window registered under `name`, if any (GUI thread).
  QWebEngineView* Window(std::string_view name);

 private:
  struct Installs;
  struct Gate;

  base::Error OpenHere(const services::ExtensionStoreWindow& request);
  QWebEngineView* CreateWindow(const services::ExtensionStoreWindow& request);
  void StartInstall(QPointer<QWebEngineView> window, std::string id);

  services::ExtensionService& extensions_;
  ExtensionStoreOptions options_;
  std::mutex mu_;
  std::map<std::string, QPointer<QWebEngineView>, std::less<>> windows_;
  std::shared_ptr<Installs> installs_;
  std::shared_ptr<Gate> gate_;
};

// The object a store page reaches as "ExtensionStore" over its window's
// web channel.
class ExtensionStoreBridge : public QObject {
  Q_OBJECT
 public:
  ExtensionStoreBridge(ExtensionStore& store, QWebEngineView* window, QObject* parent);
  // Empty, or the refusal's text.
  Q_INVOKABLE QString Message(const QString& message);

 private:
  ExtensionStore& store_;
  QPointer<QWebEngineView> window_;
};

// Evaluates `script` in the page of `window`, from any thread; a window
// gone or without a page ignores it.
void EvalStore(QPointer<QWebEngineView> window, std::string script);
void NotifyExtensionStoreInstallState(QPointer<QWebEngineView> window, bool installed, std::string_view name);
void NotifyExtensionStoreInstallProgress(QPointer<QWebEngineView> window, std::string_view key);
void NotifyExtensionStoreInstallResult(QPointer<QWebEngineView> window, bool success, std::string_view message);

}  // namespace wrenmoor::desktop
