#include "desktop/extension_store.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <QCloseEvent>
#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QSslCertificate>
#include <QThread>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <algorithm>
#include <boost/url/parse.hpp>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "services/extension_service.h"

namespace wrenmoor::desktop {

namespace {

const base::Error kStoreUnavailable = base::Error::New("extension store is unavailable");

// A store window: closing it ends its registration at once, before the
// widget is deleted.
class StoreView : public QWebEngineView {
 public:
  explicit StoreView(std::function<void(StoreView*)> on_close) : on_close_(std::move(on_close)) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (on_close_) on_close_(this);
    QWebEngineView::closeEvent(event);
  }

 private:
  std::function<void(StoreView*)> on_close_;
};

QWebEngineScript PageScript(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

QString WebChannelScript() {
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// Whether `chain` (leaf first) leads for `host` to the root in `root_pem`.
bool ChainsTo(const QList<QSslCertificate>& chain, const std::string& root_pem, const QString& host) {
  if (chain.isEmpty() || root_pem.empty() || host.isEmpty()) return false;
  auto x509 = [](const QSslCertificate& certificate) {
    const QByteArray der = certificate.toDer();
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    return d2i_X509(nullptr, &bytes, der.size());
  };
  BIO* bio = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
  X509* root = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  X509_STORE* store = X509_STORE_new();
  X509* leaf = x509(chain.front());
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (qsizetype i = 1; i < chain.size(); ++i) {
    if (X509* next = x509(chain[i])) sk_X509_push(rest, next);
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = false;
  if (root && store && leaf && rest && ctx && X509_STORE_add_cert(store, root) == 1 &&
      X509_STORE_CTX_init(ctx, store, leaf, rest) == 1) {
    const std::string name = host.toStdString();
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    ok = X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) == 1 && X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(rest, X509_free);
  X509_free(leaf);
  X509_STORE_free(store);
  X509_free(root);
  return ok;
}

}  // namespace

bool TrustedChromeStoreURL(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->scheme() != "https" || !parsed->has_authority()) return false;
  const std::string host = base::ToLower(parsed->host());
  for (std::string_view trusted : kChromeStoreHosts) {
    if (host == trusted) return true;
  }
  return false;
}

void EvalStore(QPointer<QWebEngineView> window, std::string script) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  // The engine reports no evaluation error: the script runs inside a catch
  // that gives back what it threw as text.
  QString guarded = QStringLiteral("(function () { try { %1\n} catch (e) { return String(e); } return null; })()")
                        .arg(QString::fromStdString(script));
  QMetaObject::invokeMethod(
      app,
      [window, guarded = std::move(guarded)] {
        if (window.isNull() || window->page() == nullptr) return;
        window->page()->runJavaScript(guarded, [](const QVariant& thrown) {
          if (thrown.typeId() != QMetaType::QString) return;
          base::log::Warn(base::Sprintf("extension store page script failed: %v", thrown.toString().toStdString()));
        });
      },
      Qt::QueuedConnection);
}

void NotifyExtensionStoreInstallState(QPointer<QWebEngineView> window, bool installed, std::string_view name) {
  EvalStore(std::move(window), services::StoreInstallStateAnswer(installed, name));
}

void NotifyExtensionStoreInstallProgress(QPointer<QWebEngineView> window, std::string_view key) {
  EvalStore(std::move(window), services::StoreInstallProgressAnswer(key));
}

void NotifyExtensionStoreInstallResult(QPointer<QWebEngineView> window, bool success, std::string_view message) {
  EvalStore(std::move(window), services::StoreInstallResultAnswer(success, message));
}

// The install threads, joined only after the downloads were cancelled.
struct ExtensionStore::Installs {
  std::mutex mu;
  std::vector<std::thread> threads;
};

// Opens from other threads, handed to the GUI thread. An open waits for its
// answer, which the GUI thread gives, or the store's closing.
struct ExtensionStore::Gate {
  struct Call {
    std::mutex mu;
    std::condition_variable done;
    std::optional<base::Error> result;

    void Finish(base::Error err) {
      std::lock_guard lock(mu);
      if (!result) result = std::move(err);
      done.notify_all();
    }
    base::Error Wait() {
      std::unique_lock lock(mu);
      done.wait(lock, [this] { return result.has_value(); });
      return *result;
    }
  };

  std::mutex mu;
  ExtensionStore* store = nullptr;  // none once closed
  std::vector<std::shared_ptr<Call>> waiting;

  static base::Error Open(const std::shared_ptr<Gate>& gate, const services::ExtensionStoreWindow& request) {
    auto call = std::make_shared<Call>();
    ExtensionStore* here = nullptr;
    {
      std::lock_guard lock(gate->mu);
      ExtensionStore* store = gate->store;
      if (store == nullptr) return kStoreUnavailable;
      if (QThread::currentThread() == store->thread()) {
        here = store;
      } else {
        gate->waiting.push_back(call);
        // Posted under the lock: the store cannot close meanwhile, and a
        // closed store drops the event unrun.
        QMetaObject::invokeMethod(
            store, [gate, call, request] { gate->Run(call, request); }, Qt::QueuedConnection);
      }
    }
    // The GUI thread is the one that closes the store.
    if (here != nullptr) return here->OpenHere(request);
    return call->Wait();
  }

  // On the GUI thread.
  void Run(const std::shared_ptr<Call>& call, const services::ExtensionStoreWindow& request) {
    ExtensionStore* target = nullptr;
    {
      std::lock_guard lock(mu);
      auto found = std::find(waiting.begin(), waiting.end(), call);
      if (found == waiting.end() || store == nullptr) return;
      waiting.erase(found);
      target = store;
    }
    call->Finish(target->OpenHere(request));
  }

  void Close() {
    std::vector<std::shared_ptr<Call>> refused;
    {
      std::lock_guard lock(mu);
      store = nullptr;
      refused.swap(waiting);
    }
    for (const auto& call : refused) call->Finish(kStoreUnavailable);
  }
};

ExtensionStore::ExtensionStore(services::ExtensionService& extensions, ExtensionStoreOptions options)
    : extensions_(extensions),
      options_(std::move(options)),
      installs_(std::make_shared<Installs>()),
      gate_(std::make_shared<Gate>()) {
  gate_->store = this;
}

ExtensionStore::~ExtensionStore() { Close(); }

services::ExtensionStoreOpener ExtensionStore::Opener() {
  return [gate = gate_](const services::ExtensionStoreWindow& request) { return Gate::Open(gate, request); };
}

void ExtensionStore::Close() {
  gate_->Close();
  std::map<std::string, QPointer<QWebEngineView>, std::less<>> windows;
  {
    std::lock_guard lock(mu_);
    windows.swap(windows_);
  }
  for (auto& [name, window] : windows) delete window.data();
  extensions_.CancelStoreDownloads();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(installs_->mu);
    threads.swap(installs_->threads);
  }
  for (std::thread& thread : threads) thread.join();
}

base::Error ExtensionStore::Open(const services::ExtensionStoreWindow& request) { return Gate::Open(gate_, request); }

base::Error ExtensionStore::OpenHere(const services::ExtensionStoreWindow& request) {
  std::lock_guard lock(mu_);
  QWebEngineView* window = nullptr;
  auto found = windows_.find(request.Name);
  if (found != windows_.end() && !found->second.isNull()) {
    window = found->second.data();
    window->setWindowTitle(QString::fromStdString(request.Title));
    if (window->page() != nullptr) window->page()->load(QUrl(QString::fromStdString(request.URL)));
  } else {
    window = CreateWindow(request);
    if (window == nullptr) return kStoreUnavailable;
    windows_[request.Name] = window;
  }
  window->show();
  window->raise();
  window->activateWindow();
  return {};
}

QWebEngineView* ExtensionStore::CreateWindow(const services::ExtensionStoreWindow& request) {
  const QString channel_script = WebChannelScript();
  if (channel_script.isEmpty()) return nullptr;
  const std::string name = request.Name;
  auto unregister = [this, name](StoreView* view) {
    std::lock_guard lock(mu_);
    auto found = windows_.find(name);
    if (found != windows_.end() && (found->second.isNull() || found->second.data() == view)) windows_.erase(found);
  };
  auto* view = new StoreView(unregister);
  view->setAttribute(Qt::WA_DeleteOnClose);
  auto* page = new QWebEnginePage(view);
  view->setPage(page);
  const bool light = services::NormalizeExtensionStoreTheme(request.Theme) == "light";
  page->setBackgroundColor(QColor(light ? "#ffffff" : "#0d0d0d"));
  page->settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, options_.page_icons);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("ExtensionStore"), new ExtensionStoreBridge(*this, view, channel));
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  page->scripts().insert(PageScript(QStringLiteral("wrenmoor-web-channel"), channel_script));
  page->scripts().insert(
      PageScript(QStringLiteral("wrenmoor-extension-store"), QString::fromStdString(request.Script)));
  if (!options_.extra_root_pem.empty()) {
    QObject::connect(page, &QWebEnginePage::certificateError, page,
                     [root = options_.extra_root_pem](const QWebEngineCertificateError& error) {
                       QWebEngineCertificateError answer = error;
                       if (answer.isOverridable() && ChainsTo(answer.certificateChain(), root, answer.url().host())) {
                         answer.acceptCertificate();
                       } else {
                         answer.rejectCertificate();
                       }
                     });
  }
  view->setWindowTitle(QString::fromStdString(request.Title));
  view->resize(1180, 780);
  view->setMinimumSize(900, 620);
  view->load(QUrl(QString::fromStdString(request.URL)));
  return view;
}

QWebEngineView* ExtensionStore::Window(std::string_view name) {
  std::lock_guard lock(mu_);
  auto found = windows_.find(name);
  return found == windows_.end() ? nullptr : found->second.data();
}

base::Error ExtensionStore::Message(QWebEngineView* window, const std::string& message) {
  if (window == nullptr || window->page() == nullptr) return kStoreUnavailable;
  QPointer<QWebEngineView> target(window);
  const std::string url = window->page()->url().toString(QUrl::FullyEncoded).toStdString();
  if (!TrustedChromeStoreURL(url)) {
    NotifyExtensionStoreInstallResult(target, false, "Untrusted extension store origin");
    return {};
  }
  if (message.starts_with(services::kStoreStateMessagePrefix)) {
    const std::string id = message.substr(services::kStoreStateMessagePrefix.size());
    auto state = extensions_.GetChromeExtensionInstallState(id);
    if (!state) {
      base::log::Info(base::Sprintf("Chrome extension state check failed: id=%s error=%v", id, state.error()));
      NotifyExtensionStoreInstallState(target, false, "");
    } else if (state->has_value()) {
      NotifyExtensionStoreInstallState(target, true, (*state)->name);
    } else {
      NotifyExtensionStoreInstallState(target, false, "");
    }
    return {};
  }
  if (message.starts_with(services::kStoreInstallMessagePrefix)) {
    const std::string id = message.substr(services::kStoreInstallMessagePrefix.size());
    base::log::Info(base::Sprintf("Chrome extension install requested: id=%s", id));
    auto state = extensions_.GetChromeExtensionInstallState(id);
    if (!state) {
      NotifyExtensionStoreInstallResult(target, false, state.error().message());
    } else if (state->has_value()) {
      NotifyExtensionStoreInstallState(target, true, (*state)->name);
    } else {
      NotifyExtensionStoreInstallProgress(target, "downloading");
      StartInstall(target, id);
    }
  }
  return {};
}

void ExtensionStore::StartInstall(QPointer<QWebEngineView> window, std::string id) {
  std::lock_guard lock(installs_->mu);
  installs_->threads.emplace_back([&extensions = extensions_, window, id = std::move(id)] {
    auto installed = extensions.InstallChromeExtensionByID(id);
    if (!installed) {
      base::log::Info(base::Sprintf("Chrome extension install failed: id=%s error=%v", id, installed.error()));
      NotifyExtensionStoreInstallResult(window, false, installed.error().message());
      return;
    }
    base::log::Info(
        base::Sprintf("Chrome extension installed: id=%s name=%s version=%s", id, installed->name, installed->version));
    NotifyExtensionStoreInstallResult(window, true, base::Sprintf("Installed %s", installed->name));
  });
}

ExtensionStoreBridge::ExtensionStoreBridge(ExtensionStore& store, QWebEngineView* window, QObject* parent)
    : QObject(parent), store_(store), window_(window) {}

QString ExtensionStoreBridge::Message(const QString& message) {
  base::Error err = store_.Message(window_.data(), message.toStdString());
  return err ? QString::fromStdString(err.message()) : QString();
}

}  // namespace wrenmoor::desktop
