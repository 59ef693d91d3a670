/*
 * Builds two blocks of the settings window, the card for the FFmpeg runtime and the picker of
 * browser icon tiles, and keeps the decoded icon previews. Each constructor creates its widgets
 * once and wires their clicks to the objects behind the SettingsHost. Refresh then copies the
 * state of those objects into the widgets, so colours, texts and visibility that depend on state
 * are right only after it has run. A click changes nothing here directly: it calls the host, and
 * the result shows at the next Refresh. Icon pictures come from one process-wide cache that is
 * filled on first use.
 */
#include "gui/settings/settings_component_cards.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QToolButton>
#include <map>
#include <mutex>

#include "browser/larkconfig/config.h"
#include "gui/kit/formats.h"
#include "gui/kit/furniture.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/runtime_text.h"
#include "gui/settings/settings_host.h"
#include "locales/catalog.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace st = settings;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Replaces the label's whole style sheet, so colour, size and font family must be given together
// on each call. The size is rounded to whole pixels and kept at 1 or more: 10.5 becomes 11px,
// while 0.3 would round to 0 and becomes 1px.
void Paint(QLabel* label, Color color, double size, bool mono = false) {
  label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;%3")
                           .arg(Css(color))
                           .arg(std::max(1, static_cast<int>(std::lround(size))))
                           .arg(mono ? QStringLiteral(" font-family: monospace;") : QString()));
}

// Wrapping is on for every label made here; a caller that needs a single line has to turn it off
// again.
QLabel* Label(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromUtf8(name));
  label->setWordWrap(true);
  return label;
}

// The transparent comparator std::less<> lets find take a string_view, so a lookup needs no
// temporary std::string.
struct Previews {
  std::map<std::string, QImage, std::less<>> images;
};

// Renders and decodes every preview on the first call. call_once makes concurrent first callers
// wait for the one that fills the map. The object is never deleted and not changed afterwards, so
// references to its images stay valid until the process ends.
const Previews& AllPreviews() {
  static std::once_flag once;
  static Previews* previews = nullptr;
  std::call_once(once, [] {
    previews = new Previews();
    for (const std::string& id : browser::larkconfig::CustomIconThemes()) {
      auto png = browser::larkconfig::RenderCustomIconPreview(id);
      QImage image;
      if (png.has_value())
        image.loadFromData(reinterpret_cast<const uchar*>(png->data()), static_cast<int>(png->size()), "PNG");
      // A theme whose preview could not be rendered or decoded is still entered, with a null
      // image. Its lookup then succeeds and yields a picture that the tile leaves out, instead of
      // one from another theme.
      previews->images.emplace(id, std::move(image));
    }
  });
  return *previews;
}

// A 56-point tile of one scheme.
class IconTile : public QAbstractButton {
 public:
  // The id doubles as the object name, and BrowserIconView::Refresh reads it back from there to
  // ask whether the tile is selected. Changing the name breaks that link.
  IconTile(std::string id, QWidget* parent) : QAbstractButton(parent), id_(std::move(id)) {
    setObjectName(Q(id_));
    setFixedSize(56, 56);
    // A click on a checkable button flips its checked state before clicked is sent. The tile's
    // mark therefore follows the stored choice only once Set has written it again.
    setCheckable(true);
  }
  // setChecked sends toggled but not clicked, so showing a selection from here does not store it
  // again. The explicit update is needed when the style changes but the checked state does not.
  void Set(const KitStyle& style, bool selected) {
    style_ = style;
    setChecked(selected);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const DesignColors& c = style_.colors;
    const bool on = isChecked();
    p.setPen(QPen(ToQColor(on || underMouse() ? c.accent_border : c.control_border), 1));
    p.setBrush(ToQColor(on ? c.accent_softer : c.control_muted));
    // The inset of half a point puts the 1-point border on pixel centres, which keeps it sharp
    // under antialiasing and inside the tile.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    const QImage& image = BrowserIconPreview(id_);
    // 4 points of margin on both sides of a 48-point picture fill the 56-point tile. A null image
    // leaves just the frame and background.
    if (!image.isNull()) p.drawImage(QRectF(4, 4, 48, 48), image);
    if (on) {
      p.setPen(Qt::NoPen);
      p.setBrush(ToQColor(style_.theme.accent));
      // The selection dot is drawn last so that it lies over the picture. At width 56 it runs from
      // 42 to 55, leaving 1 point free at the right and bottom edges.
      p.drawEllipse(QRectF(width() - 14, height() - 14, 13, 13));
    }
  }

 private:
  std::string id_;
  KitStyle style_;
};

}  // namespace

// An id that is not a valid theme falls back to the teal preview. If the map has no entry for the
// id looked up, the result is a static null image, so callers always get a usable reference but
// must check isNull before drawing.
const QImage& BrowserIconPreview(std::string_view id) {
  const Previews& previews = AllPreviews();
  auto it = previews.images.find(browser::larkconfig::ValidCustomIconTheme(id) ? id : std::string_view("teal"));
  static const QImage none;
  return it == previews.images.end() ? none : it->second;
}

// ---- SourceLine

SourceLine::SourceLine(SettingsHost* host, QWidget* parent) : QWidget(parent), host_(host) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  label_ = new QLabel(this);
  label_->setObjectName(QStringLiteral("source-label"));
  value_ = new QLabel(this);
  value_->setObjectName(QStringLiteral("source-value"));
  value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  open_ = new IconButton("open", icons::ExternalLink(), QString(), 11, this);
  open_->setFixedSize(20, 20);
  // The handler reads url_ at the time of the click, so this single connection serves whatever
  // address the latest Set stored.
  connect(open_, &QAbstractButton::clicked, this, [this] {
    if (!url_.empty()) host_->OpenURL(url_);
  });
  layout->addWidget(label_);
  layout->addWidget(value_);
  layout->addWidget(open_);
  layout->addStretch(1);
}

// The object name is set to the visible label, so it changes with the language and cannot serve as
// a fixed key for finding the widget. An empty url hides the link button, which is how a source
// without an address is shown.
void SourceLine::Set(const QString& label, const QString& value, const std::string& url, const QString& value_tip) {
  setObjectName(label);
  label_->setText(label);
  value_->setText(value);
  value_->setToolTip(value_tip);
  url_ = url;
  open_->SetLabel(Q(url));
  open_->setToolTip(Q(url));
  open_->setVisible(!url.empty());
}

void SourceLine::Restyle(const KitStyle& style) {
  Paint(label_, style.theme.text_muted, style.font(0.75));
  Paint(value_, style.theme.text, style.font(0.75));
}

// ---- CameraRuntimeCardView

CameraRuntimeCardView::CameraRuntimeCardView(SettingsHost* host, QWidget* parent) : QWidget(parent), host_(host) {
  setObjectName(QStringLiteral("camera-runtime"));
  const locales::Messages m(AppLocale());
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto* title = new QLabel(this);
  // The lambda fetches the text anew each time it runs instead of keeping a string, so it can
  // yield another language later.
  Relabel(title, [title] { title->setText(Q(locales::CameraRuntimeTitle())); });
  column->addWidget(title);
  auto* card = new SectionCard("camera-runtime-card", this);
  card->setObjectName(QStringLiteral("camera-runtime-card"));
  QVBoxLayout* content = card->content();
  content->setContentsMargins(20, 20, 20, 20);
  content->setSpacing(16);
  column->addWidget(card);

  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  auto* names = new QVBoxLayout;
  auto* name_row = new QHBoxLayout;
  name_row->setSpacing(8);
  name_row->addWidget(new QLabel(QStringLiteral("FFmpeg"), card));
  downloading_ = new Badge(QString(), Color{}, true, card);
  Relabel(downloading_, [b = downloading_] { b->setText(Q(locales::AppUpdateDownloading())); });
  downloading_->setObjectName(QStringLiteral("camera-downloading"));
  // This badge starts without text or colour because both depend on the pill that Refresh reads
  // from the card's look.
  state_ = new Badge(QString(), Color{}, true, card);
  state_->setObjectName(QStringLiteral("camera-state"));
  custom_ = new Badge(QString(), Color{}, true, card);
  Relabel(custom_, [b = custom_] { b->setText(Q(locales::CameraRuntimeCustomBadge())); });
  custom_->setObjectName(QStringLiteral("camera-custom"));
  for (QWidget* w :
       {static_cast<QWidget*>(downloading_), static_cast<QWidget*>(state_), static_cast<QWidget*>(custom_)})
    name_row->addWidget(w);
  name_row->addStretch(1);
  names->addLayout(name_row);
  auto* description = Label(card, "camera-description");
  Relabel(description, [description] { description->setText(Q(locales::CameraRuntimeDescription())); });
  names->addWidget(description);
  header->addLayout(names, 1);
  refresh_ = new IconButton("refresh-camera-runtime", icons::RefreshCw(), Q(m.CameraRuntimeRefresh()), 14, card);
  connect(refresh_, &QAbstractButton::clicked, this, [this] { host_->camera().Refresh(); });
  uninstall_ = new IconButton("uninstall-camera-runtime", icons::Trash(), Q(m.CameraRuntimeUninstall()), 14, card);
  Relabel(refresh_, [b = refresh_] { b->SetLabel(Q(locales::CameraRuntimeRefresh())); });
  Relabel(uninstall_, [b = uninstall_] { b->SetLabel(Q(locales::CameraRuntimeUninstall())); });
  header->addWidget(refresh_, 0, Qt::AlignTop);
  header->addWidget(uninstall_, 0, Qt::AlignTop);
  content->addLayout(header);

  auto* sources = new QHBoxLayout;
  sources->setSpacing(16);
  data_source_ = new SourceLine(host_, card);
  download_source_ = new SourceLine(host_, card);
  sources->addWidget(data_source_);
  sources->addWidget(download_source_);
  sources->addStretch(1);
  content->addLayout(sources);
  auto* versions = new QHBoxLayout;
  versions->setSpacing(16);
  installed_ = Label(card, "camera-installed");
  recommended_ = Label(card, "camera-recommended");
  // Label turns wrapping on; the two version texts stand side by side and are kept on one line
  // each.
  installed_->setWordWrap(false);
  recommended_->setWordWrap(false);
  versions->addWidget(installed_);
  versions->addWidget(recommended_);
  versions->addStretch(1);
  content->addLayout(versions);
  lines_ = Label(card, "camera-status");
  // Refresh fills this label with coloured spans joined by line breaks, which needs the rich text
  // format. Whatever goes in must be escaped first.
  lines_->setTextFormat(Qt::RichText);
  content->addWidget(lines_);
  progress_ = new QWidget(card);
  progress_->setObjectName(QStringLiteral("camera-progress"));
  auto* progress = new QVBoxLayout(progress_);
  progress->setContentsMargins(0, 0, 0, 0);
  progress_text_ = Label(progress_, "camera-progress-text");
  bar_ = new QProgressBar(progress_);
  bar_->setObjectName(QStringLiteral("camera-progress-bar"));
  // A thousand steps let the bar move in tenths of a percent. Refresh scales its fraction to this
  // range, so the two have to change together.
  bar_->setRange(0, 1000);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(6);
  bytes_ = Label(progress_, "camera-bytes");
  progress->addWidget(progress_text_);
  progress->addWidget(bar_);
  progress->addWidget(bytes_);
  content->addWidget(progress_);
  // Created without a label: Refresh chooses between the plain install text and the one that names
  // the recommended version.
  install_ = new Button("install-camera-runtime", QString(), &icons::Download(), kButtonSecondary, card);
  connect(install_, &QAbstractButton::clicked, this, [this] { host_->camera().Install(); });
  retry_ = new Button("reload-camera-runtime", Q(m.CommonRetry()), &icons::RefreshCw(), kButtonSecondary, card);
  Relabel(retry_, [b = retry_] { b->SetLabel(Q(locales::CommonRetry())); });
  // Retry calls Load, whereas the refresh icon in the header calls Refresh on the same object; the
  // two are separate operations.
  connect(retry_, &QAbstractButton::clicked, this, [this] { host_->camera().Load(); });
  content->addWidget(install_, 0, Qt::AlignLeft);
  content->addWidget(retry_, 0, Qt::AlignLeft);
  return_ =
      new Button("return-camera-profile", Q(m.CameraRuntimeReturnProfile()), &icons::ChevronLeft(), kButtonLink, card);
  Relabel(return_, [b = return_] { b->SetLabel(Q(locales::CameraRuntimeReturnProfile())); });
  connect(return_, &QAbstractButton::clicked, this, [this] { host_->ReturnToEditor(); });
  content->addWidget(return_, 0, Qt::AlignLeft);
}

CameraRuntimeCardView::~CameraRuntimeCardView() = default;

// Brings the whole card in line with the runtime's current state. It takes one look from the card
// and derives nearly everything from it, so the parts agree with each other within a pass. The
// style is stored because the uninstall dialog, opened later by a click, needs it. dialog_window
// is the window the dialog should cover; null means this widget's own window.
void CameraRuntimeCardView::Refresh(const KitStyle& style, QWidget* dialog_window) {
  style_ = style;
  st::CameraRuntimeCard& card = host_->camera();
  // Shown comes before Look, so that a state it changes is already part of what this pass
  // displays.
  card.Shown();
  const locales::Messages m(AppLocale());
  const st::CameraRuntimeLook look = card.Look();
  const ThemeRecord& t = style.theme;
  const double small = style.font(0.75);
  // No member holds the description, so it is found by object name. The name must match the one
  // given in the constructor, since Paint uses the pointer without a null check.
  Paint(findChild<QLabel*>(QStringLiteral("camera-description")), t.text_muted, small);
  downloading_->setVisible(look.downloading_badge);
  downloading_->SetColor(t.warning);
  state_->setVisible(look.pill != st::CameraRuntimeLook::Pill::kNone);
  switch (look.pill) {
    case st::CameraRuntimeLook::Pill::kInstalled:
      state_->setText(Q(m.SettingsBadgeInstalled()));
      state_->SetColor(t.success);
      break;
    case st::CameraRuntimeLook::Pill::kUnavailable:
      state_->setText(Q(m.CameraRuntimeUnavailable()));
      state_->SetColor(t.danger);
      break;
    // kNone also lands here and writes the "not installed" text, but the badge has been hidden
    // above in that case.
    default:
      state_->setText(Q(m.CameraRuntimeNotInstalled()));
      state_->SetColor(t.text_muted);
  }
  custom_->setVisible(look.custom_badge);
  custom_->SetColor(t.accent);
  refresh_->SetBusy(look.refresh_spinning);
  refresh_->SetDisabled(!look.refresh_enabled);
  uninstall_->SetBusy(look.uninstall_spinning);
  uninstall_->SetDisabled(!look.uninstall_enabled);
  uninstall_->setToolTip(Q(look.uninstall_tooltip));
  // The click handler captures dialog_window, which may differ from one Refresh to the next, so it
  // is connected anew each time. Without this disconnect the connections would pile up, and after
  // three refreshes one click would run the handler three times.
  disconnect(uninstall_, &QAbstractButton::clicked, this, nullptr);
  connect(uninstall_, &QAbstractButton::clicked, this, [this, dialog_window] {
    const locales::Messages m(AppLocale());
    host_->camera().uninstall_open = true;
    // confirm_ owns the dialog, which has to outlive this handler because the answer comes later.
    // A further click replaces the earlier dialog with a new one.
    confirm_ = std::make_unique<ConfirmDialog>(
        dialog_window ? dialog_window : window(),
        [] { return Q(locales::Messages(AppLocale()).CameraRuntimeUninstallTitle()); },
        [] { return Q(locales::Messages(AppLocale()).CameraRuntimeUninstallDescription()); },
        [] { return Q(locales::Messages(AppLocale()).CameraRuntimeUninstallConfirm()); }, true,
        [this] { host_->camera().Uninstall(); });
    confirm_->modal()->OnClosed([this] { host_->camera().uninstall_open = false; });
    // Uses the stored style rather than a captured one, so the dialog gets the style of the latest
    // Refresh.
    confirm_->Restyle(style_);
    confirm_->Open();
  });
  data_source_->Set(Q(m.SettingsGeoipDataSource()), QStringLiteral("FFmpeg"), look.data_source_url);
  // A custom runtime has no download address: the empty url hides the link button, and the path of
  // the runtime is given as the tooltip of the value.
  if (look.custom_source) {
    download_source_->Set(Q(m.SettingsGeoipDownloadSource()), Q(m.CameraRuntimeCustomSource()), "",
                          Q(card.runtime().Path));
  } else {
    download_source_->Set(Q(m.SettingsGeoipDownloadSource()), Q(m.CameraRuntimeMirror()), look.download_source_url);
  }
  data_source_->Restyle(style);
  download_source_->Restyle(style);
  installed_->setText(Q(m.SettingsLabelInstalled() + " " + look.installed_version));
  Paint(installed_, t.text_muted, small, true);
  recommended_->setText(Q(m.CameraRuntimeCompatibleLatest() + " " + look.recommended_version));
  Paint(recommended_, style.colors.accent_ink, small, true);

  QStringList lines;
  // Adds one coloured line to the status text. Escaping keeps a character such as < in an error
  // message from being read as markup. The two-argument arg fills both places in one pass, so a
  // "%1" inside the message stays as it is.
  auto line = [&](Color color, const std::string& text) {
    lines << QStringLiteral("<span style=\"color: %1\">%2</span>").arg(Css(color), Q(text).toHtmlEscaped());
  };
  if (look.checking) line(t.text_muted, m.SettingsChecking());
  for (const std::string& f : look.failures) line(t.danger, f);
  // The line itself shows a general fallback message; the actual catalog error is put into the
  // label's tooltip further down.
  if (!look.catalog_error.empty()) line(t.warning, m.CameraRuntimeCatalogFallback());
  if (!look.install_failure.empty()) {
    line(t.danger, look.install_failure);
    line(t.text_muted, m.CameraRuntimeInstallFailed());
  }
  // Shared by two fields of the look, done and ready, which are shown at different places in the
  // list. kNone adds no line.
  auto done_text = [&](st::CameraRuntimeLook::Done done) {
    switch (done) {
      case st::CameraRuntimeLook::Done::kInstalled:
        line(t.success, m.CameraRuntimeInstalled());
        break;
      case st::CameraRuntimeLook::Done::kManagedReady:
        line(t.success, m.CameraRuntimeManagedReady());
        break;
      case st::CameraRuntimeLook::Done::kUpToDate:
        line(t.success, m.SettingsUpToDate());
        break;
      case st::CameraRuntimeLook::Done::kCustomInvalid:
        line(t.warning, m.CameraRuntimeInstalledCustomInvalid());
        break;
      case st::CameraRuntimeLook::Done::kNone:
        break;
    }
  };
  done_text(look.done);
  // Stands between the two results, so the order on screen is: outcome, missing support,
  // readiness.
  if (look.unsupported) line(t.text_muted, m.CameraRuntimeUnsupported());
  done_text(look.ready);
  lines_->setText(lines.join(QStringLiteral("<br>")));
  lines_->setToolTip(Q(look.catalog_error));
  // Sets just the size, because each span carries its own colour.
  lines_->setStyleSheet(QStringLiteral("font-size: %1px;").arg(std::lround(small)));

  progress_->setVisible(look.progress);
  if (look.progress) {
    const st::CameraProgressLook p = card.ProgressLook();
    // The percentage is shown without decimals, so 42.6 reads "43%". The last percent sign has no
    // digit after it and is kept as plain text.
    progress_text_->setText(QStringLiteral("%1 %2%").arg(Q(p.label)).arg(p.percent, 0, 'f', 0));
    Paint(progress_text_, t.text_muted, small);
    // p.bar is a fraction of the bar's range: 0.256 becomes 256 of 1000.
    bar_->setValue(static_cast<int>(std::lround(p.bar * 1000)));
    bar_->setAccessibleName(Q(p.label));
    bytes_->setVisible(p.bytes);
    std::string bytes = FmtBytes(p.downloaded);
    // The total is added only when it is above zero; otherwise just the downloaded amount is
    // shown, rather than a total of nothing.
    if (p.total > 0) bytes += " / " + FmtBytes(p.total);
    bytes_->setText(Q(bytes));
    Paint(bytes_, t.text_muted, small, true);
  }
  install_->setVisible(look.install != st::CameraRuntimeLook::Install::kNone);
  // Only the recommended case names a version in the button. The other visible cases use the
  // general install text.
  const bool recommended = look.install == st::CameraRuntimeLook::Install::kRecommended;
  install_->SetLabel(
      Q(recommended ? m.CameraRuntimeInstallRecommended(card.runtime().LatestVersion) : m.SettingsInstall()));
  install_->SetDisabled(!look.install_enabled);
  retry_->setVisible(look.retry);
  retry_->SetDisabled(!look.retry_enabled);
  return_->setVisible(host_->EditorOpen());
}

// ---- BrowserIconView

BrowserIconView::BrowserIconView(SettingsHost* host, QWidget* parent) : QWidget(parent), host_(host) {
  setObjectName(QStringLiteral("browser-icon-settings"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* row = new QWidget(this);
  // A QBoxLayout rather than a QHBoxLayout, because Refresh switches its direction with the
  // window's width.
  row_ = new QBoxLayout(QBoxLayout::LeftToRight, row);
  row_->setContentsMargins(20, 12, 20, 12);
  row_->setSpacing(24);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  title_ = Label(row, "browser-icon-title");
  hint_ = Label(row, "browser-icon-hint");
  texts->addWidget(title_);
  texts->addWidget(hint_);
  row_->addLayout(texts, 1);
  auto* group = new QWidget(row);
  group->setObjectName(QStringLiteral("browser-icon-tiles"));
  // Six tiles of 56 points with five gaps of 6 take 336 + 30 = 366 points. The width has to be
  // worked out again if the tile size or the spacing changes.
  group->setFixedWidth(366);
  auto* tiles = new QGridLayout(group);
  tiles->setContentsMargins(0, 0, 0, 0);
  tiles->setSpacing(6);
  int i = 0;
  for (const std::string& id : browser::larkconfig::CustomIconThemes()) {
    auto* tile = new IconTile(id, group);
    // The id is captured by value, as the loop's reference does not outlive the iteration.
    connect(tile, &QAbstractButton::clicked, this, [this, id] { host_->browser_icon().Persist(id); });
    tiles->addWidget(tile, 0, i++);
    tiles_.push_back(tile);
  }
  row_->addWidget(group);
  column->addWidget(row);
  loading_ = Label(this, "browser-icon-loading");
  column->addWidget(loading_);
  failure_ = new QWidget(this);
  failure_->setObjectName(QStringLiteral("browser-icon-failure"));
  auto* failure = new QHBoxLayout(failure_);
  failure->setContentsMargins(20, 0, 20, 12);
  failure->setSpacing(8);
  failure_text_ = Label(failure_, "browser-icon-failure-text");
  failure->addWidget(failure_text_, 1);
  retry_ = new Button("retry-browser-icon", QString(), nullptr, kButtonSecondary, failure_);
  connect(retry_, &QAbstractButton::clicked, this, [this] { host_->browser_icon().Retry(); });
  failure->addWidget(retry_);
  column->addWidget(failure_);
}

// Shows the current choice and the loading and failure states of the icon setting. Shown runs
// first, so that a state it changes is already visible in this pass. All texts are fetched again
// here, which is how a change of language reaches this block.
void BrowserIconView::Refresh(const KitStyle& style) {
  st::BrowserIconChoice& choice = host_->browser_icon();
  choice.Shown();
  const locales::Messages m(AppLocale());
  const std::string locale = AppLocale();
  const auto& registered = locales::Registered();
  title_->setText(Q(registered.Format(locale, "browserIconTitle")));
  hint_->setText(Q(registered.Format(locale, "browserIconHint")));
  Paint(title_, style.theme.text, style.font(0.875));
  Paint(hint_, style.theme.text_muted, style.font(0.75));
  // Narrow windows stand the texts above the tiles.
  const bool narrow = window() && window()->width() < 800;
  row_->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  row_->setSpacing(narrow ? 10 : 24);
  for (QAbstractButton* tile : tiles_) {
    const std::string id = tile->objectName().toStdString();
    // The cast holds because the constructor puts nothing but IconTile objects into tiles_;
    // another kind of button in that list would break it.
    static_cast<IconTile*>(tile)->Set(style, choice.Selected(id));
    tile->setEnabled(choice.TileEnabled());
    tile->setToolTip(Q(st::BrowserIconLabel(id, locale)));
    // A tile shows a picture and no text, so the tooltip also serves as its name for screen
    // readers.
    tile->setAccessibleName(tile->toolTip());
    tile->setCursor(choice.TileEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  loading_->setVisible(choice.loading());
  loading_->setText(Q(m.CommonLoading()));
  loading_->setContentsMargins(20, 0, 20, 10);
  Paint(loading_, style.theme.text_muted, style.font(0.75));
  // The failure row, with its retry button, is shown exactly while there is a failure text.
  failure_->setVisible(!choice.failure().empty());
  failure_text_->setText(Q(choice.FailureLine()));
  Paint(failure_text_, style.theme.danger, style.font(0.75));
  retry_->SetLabel(Q(m.CommonRetry()));
  // Retry is blocked during loading and saving, so a second request cannot be started from here
  // while one is running.
  retry_->SetDisabled(choice.loading() || choice.saving());
}

}  // namespace wrenmoor::gui
