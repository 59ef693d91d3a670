#include "gui/profiles/profiles_launch_view.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "base/sprintf.h"
#include "base/strings.h"
#include "gui/kit/furniture.h"
#include "gui/kit/glass.h"
#include "gui/kit/icons.h"
#include "gui/kit/inline_controls.h"
#include "gui/kit/labels.h"
#include "gui/kit/qt_colors.h"
#include "gui/kit/relabel.h"
#include "gui/kit/runtime_text.h"
#include "gui/kit/scrolled.h"
#include "gui/profiles/fingerprint_changes.h"
#include "gui/profiles/launch_dialog.h"
#include "gui/profiles/tag_pickers_view.h"
#include "locales/messages.h"

namespace wrenmoor::gui {
namespace {

namespace pf = profiles;
using services::ProfileLaunchCheckItem;

// The size is passed along, so the view needs no terminating zero.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Plain text format keeps any markup in a message literal. Word wrap with a minimum width of 0
// lets a long text fold instead of widening the dialog; callers that need a single line turn the
// wrap off afterwards. Qt takes whole pixels, so a size of 11.5 becomes 12.
QLabel* Text(QWidget* parent, const QString& text, double size, Color color, const char* key = nullptr) {
  auto* label = new QLabel(text, parent);
  if (key) label->setObjectName(key);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setMinimumWidth(0);
  QFont f = label->font();
  f.setPixelSize(static_cast<int>(std::lround(size)));
  label->setFont(f);
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, ToQColor(color));
  label->setPalette(p);
  return label;
}

// The item's message in the back-end language when its record has one.
std::string MessageText(const std::string& text, const std::optional<i18n::Message>& message) {
  // A record wins over `text` even when it lacks the language or has an empty translation: then
  // the record's own Text goes through RuntimeText. The plain `text` is used only without a
  // record.
  if (message) {
    const auto it = message->Translations.find(BackendLanguage());
    if (it != message->Translations.end() && !it->second.empty()) return it->second;
    return RuntimeText(message->Text);
  }
  return RuntimeText(text);
}

std::string ItemTitle(const ProfileLaunchCheckItem& item) {
  // These six ids have labels in the interface language. An item with another id falls back to the
  // title it came with.
  for (std::string_view stage : {"profile", "kernel", "fingerprint", "network", "locale", "configuration"}) {
    if (item.id == stage) return LaunchCheckLabel(stage);
  }
  return RuntimeText(item.title);
}

}  // namespace

class ProfilesLaunchDialog::Impl : public ShadedDialog {
 public:
  Impl(QWidget* window, pf::LaunchChecks& queue, std::function<void()> changed)
      : ShadedDialog(window, "launch-check", Q(locales::LaunchCheckTitle()), 600),
        queue_(queue),
        changed_(std::move(changed)) {
    // A dismissal of the modal takes the same path as the close and dismiss buttons, including the
    // busy test in Cancel(). The closing itself is left to Refresh(), once the derived view is no
    // longer visible.
    modal_->OnDismiss([this] {
      Cancel();
      return false;
    });
    // The header, body and footer bring their own padding, so the border lines of the header and
    // footer can run the full width of the panel.
    modal_->content()->setContentsMargins(0, 0, 0, 0);
    modal_->content()->setSpacing(0);
    auto* header = new QWidget(modal_->panel());
    header->setObjectName("launch-header");
    auto* hr = new QHBoxLayout(header);
    hr->setContentsMargins(20, 18, 20, 16);
    hr->setSpacing(12);
    shield_ = new QLabel(header);
    shield_->setFixedSize(36, 36);
    shield_->setAlignment(Qt::AlignCenter);
    hr->addWidget(shield_, 0, Qt::AlignTop);
    auto* who = new QVBoxLayout();
    who->setSpacing(4);
    // style_ still holds its default values here; Restyle() gives the header texts their real
    // colours later.
    title_ = Text(header, Q(locales::LaunchCheckTitle()), 15, style_.theme.text, "launch-title");
    // The panel's accessible name repeats the title, so both are changed together when the
    // language does.
    Relabel(title_, [this] {
      title_->setText(Q(locales::LaunchCheckTitle()));
      modal_->panel()->setAccessibleName(title_->text());
    });
    who->addWidget(title_);
    profile_ = Text(header, QString(), 12, style_.theme.text_muted, "launch-profile");
    who->addWidget(profile_);
    hr->addLayout(who, 1);
    queue_label_ = Text(header, QString(), 11, style_.theme.text_muted, "launch-queue");
    // The queue text stays on one line, and the column with the title and profile takes the
    // remaining width through its stretch of 1.
    queue_label_->setWordWrap(false);
    hr->addWidget(queue_label_, 0, Qt::AlignTop);
    // Its label is empty until the first Refresh(), which takes it from the view, as it does for
    // the dismiss and confirm buttons.
    close_ = new ProfileIconButton("launch-close", icons::X(), QString(), false, false, 18, header);
    close_->setFixedSize(26, 26);
    QObject::connect(close_, &QAbstractButton::clicked, this, [this] { Cancel(); });
    hr->addWidget(close_, 0, Qt::AlignTop);
    modal_->content()->addWidget(header);

    scroll_ = new QScrollArea(modal_->panel());
    scroll_->setObjectName("launch-body");
    // The body follows the viewport's width, so its texts wrap to it. With the horizontal bar off,
    // this is what keeps long messages readable.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The body lies on the panel's own surface.
    scroll_->viewport()->setAutoFillBackground(false);
    modal_->content()->addWidget(scroll_, 1);

    auto* footer = new QWidget(modal_->panel());
    footer->setObjectName("launch-footer");
    auto* fr = new QHBoxLayout(footer);
    fr->setContentsMargins(20, 12, 20, 12);
    fr->setSpacing(8);
    // The stretch pushes the buttons to the right edge, in the order of the loop below. Hidden
    // ones take no room.
    fr->addStretch(1);
    dismiss_ = new ProfileBusyButton("launch-dismiss", QString(), nullptr, kButtonSecondary, false, footer);
    retry_ =
        new ProfileBusyButton("launch-retry", Q(locales::LaunchCheckRetry()), nullptr, kButtonPrimary, false, footer);
    restore_ = new ProfileBusyButton("launch-restore", Q(locales::LaunchCheckRestore()), &icons::RotateCcw(),
                                     kButtonSecondary, false, footer);
    confirm_ = new ProfileBusyButton("launch-confirm", QString(), nullptr, kButtonPrimary, false, footer);
    QObject::connect(dismiss_, &QAbstractButton::clicked, this, [this] { Cancel(); });
    QObject::connect(retry_, &QAbstractButton::clicked, this, [this] { Decide(pf::kRetry); });
    QObject::connect(restore_, &QAbstractButton::clicked, this, [this] { Decide(pf::kRestore); });
    QObject::connect(confirm_, &QAbstractButton::clicked, this, [this] { Decide(pf::kConfirm); });
    for (Button* b : {dismiss_, retry_, restore_, confirm_}) {
      b->setFixedHeight(32);
      fr->addWidget(b);
    }
    modal_->content()->addWidget(footer);
  }

  void Cancel() {
    // The busy state is derived from the queue at the moment of the call, so a cancel that arrives
    // between two refreshes is judged by the current state. While busy, neither the queue nor the
    // callback is touched.
    if (pf::DeriveLaunchDialog(queue_, Translate).busy) return;
    queue_.Cancel();
    changed_();
  }
  // The word is one of pf::kRetry, pf::kRestore and pf::kConfirm. Which of the buttons can be
  // pressed is set by Refresh() from the view. The callback comes last, so that it sees the queue
  // after the decision.
  void Decide(std::string_view word) {
    queue_.Decide(word);
    changed_();
  }
  // Static, so that it can be handed to DeriveLaunchDialog without an object.
  static std::string Translate(std::string_view text) { return RuntimeText(text); }

  // The dialog's own warning, danger and success colours.
  Color Warning() const { return style_.theme.dark ? Hex("#e5ae48") : Hex("#946315"); }
  Color Danger() const { return style_.theme.dark ? Hex("#f18484") : Hex("#b42336"); }
  Color Success() const { return style_.theme.dark ? Hex("#63bf99") : Hex("#237950"); }

  // The comparisons are by exact word. A status not listed here, "pending" among them, gets the
  // muted circle. StatusKey() has the same fallback, so icon and word agree; a new status needs a
  // branch in both.
  QWidget* StatusIcon(QWidget* parent, std::string_view status, int size) {
    const ThemeRecord& t = style_.theme;
    if (status == "checking") return new LoadingIndicator(size, t.accent, parent);
    if (status == "error") return IconLabel(parent, icons::CircleAlert(), size, Danger());
    if (status == "passed") return IconLabel(parent, icons::CircleCheck(), size, Success());
    if (status == "skipped") return IconLabel(parent, icons::CircleMinus(), size, t.text_muted);
    if (status == "warning") return IconLabel(parent, icons::TriangleAlert(), size, Warning());
    return IconLabel(parent, icons::Circle(), size, t.text_muted);
  }
  // Returns the text to show, already in the interface language, not a lookup key.
  static std::string StatusKey(std::string_view status) {
    if (status == "error") return locales::LaunchCheckFailed();
    if (status == "passed") return locales::LaunchCheckPassed();
    if (status == "skipped") return locales::LaunchCheckSkipped();
    if (status == "warning") return locales::LaunchCheckWarning();
    if (status == "checking") return locales::LaunchCheckCheckingItem();
    return locales::LaunchCheckPending();
  }

  QWidget* CheckList(QWidget* parent, const std::vector<ProfileLaunchCheckItem>& items) {
    auto* list = new QWidget(parent);
    list->setObjectName("launch-checks");
    list->setAccessibleName(Q(locales::LaunchCheckItems()));
    auto* column = new QVBoxLayout(list);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& item = items[i];
      auto* row = new QFrame(list);
      // The id serves as object name so that the sheet below can select this row alone. QLabel
      // derives from QFrame, so a bare QFrame rule would draw the border on the row's labels too.
      // The id therefore has to be usable in a style sheet selector.
      row->setObjectName(Q(item.id));
      // The line belongs to the top of each row after the first, so three rows get two lines and
      // none at the outer edges.
      if (i > 0) {
        row->setStyleSheet(
            QStringLiteral("QFrame#%1 { border-top: 1px solid %2; }").arg(Q(item.id), Css(style_.theme.border)));
      }
      // The list inside the folding section is built only while show_passed is set, so there it is
      // the tight form without a minimum height.
      const bool compact = queue_.show_passed;
      if (!compact) row->setMinimumHeight(65);
      auto* r = new QHBoxLayout(row);
      // The last row drops its bottom margin, as the surrounding box has its own. Three roomy rows
      // get 11 above and 11 below, 11 and 11, then 11 and 0.
      r->setContentsMargins(0, compact ? 10 : 11, 0, i + 1 == items.size() ? 0 : (compact ? 10 : 11));
      r->setSpacing(10);
      r->addWidget(StatusIcon(row, item.status, 17), 0, Qt::AlignTop);
      auto* right = new QVBoxLayout();
      right->setSpacing(3);
      auto* line = new QHBoxLayout();
      line->setSpacing(12);
      line->addWidget(Text(row, Q(ItemTitle(item)), 13,
                           item.status == "pending" ? style_.theme.text_muted : style_.theme.text, "check-title"),
                      1);
      auto* label = Text(row, Q(StatusKey(item.status)), 11, style_.theme.text_muted, "check-status");
      label->setWordWrap(false);
      line->addWidget(label);
      right->addLayout(line);
      // An item without a message gets no label at all, so no empty line or spacing is left under
      // its title.
      if (!item.message.empty()) {
        auto* message = Text(row, Q(MessageText(item.message, item.message_i18n)), 12, style_.theme.text_muted);
        message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        right->addWidget(message);
      }
      // The title's line stays beside its icon, whatever the row's height.
      right->addStretch(1);
      r->addLayout(right, 1);
      column->addWidget(row);
    }
    return list;
  }

  // Only "error" takes the danger colour and the blocking badge; an issue with another status is
  // drawn as a warning.
  QWidget* Issue(QWidget* parent, const ProfileLaunchCheckItem& item) {
    const Color c = item.status == "error" ? Danger() : Warning();
    auto* card = new QFrame(parent);
    card->setObjectName(Q("issue-" + item.id));
    card->setAccessibleName(Q(ItemTitle(item)));
    // The rule names this card's own id. Without it the background, border and rounding would also
    // apply to the labels inside, which are frames as well.
    card->setStyleSheet(QStringLiteral("QFrame#issue-%1 { background: %2; border: 1px solid %3; border-radius: 8px; }")
                            .arg(Q(item.id), Css(Mix(style_.colors.elevated, c, 0.05)), Css(WithAlpha(c, 0.45))));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(14, 13, 14, 13);
    column->setSpacing(0);
    auto* first = new QHBoxLayout();
    first->setSpacing(8);
    first->addWidget(StatusIcon(card, item.status, 17));
    auto* title = Text(card, Q(ItemTitle(item)), 13, style_.theme.text);
    QFont f = title->font();
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    first->addWidget(title);
    auto* badge = Text(card, Q(item.status == "error" ? locales::LaunchCheckBlocking() : locales::LaunchCheckWarning()),
                       10, c, "issue-badge");
    badge->setWordWrap(false);
    badge->setStyleSheet(QStringLiteral("QLabel { padding: 1px 7px; border-radius: 4px; background: %1; border: 1px "
                                        "solid %2; }")
                             .arg(Css(WithAlpha(c, 0.08)), Css(WithAlpha(c, 0.35))));
    first->addWidget(badge);
    first->addStretch(1);
    column->addLayout(first);
    // The changes are read from the raw message, not from its translation. When no result comes
    // back, the card shows the whole message through MessageText() like any other issue.
    std::optional<pf::FingerprintChanges> changes;
    if (item.id == "fingerprint") changes = pf::PresentFingerprintChanges(item.message);
    if (changes) {
      column->addWidget(ChangeBlock(card, *changes));
    } else {
      auto* message = Text(card, Q(MessageText(item.message, item.message_i18n)), 12, style_.theme.text, "issue-text");
      message->setContentsMargins(0, 8, 0, 0);
      message->setTextInteractionFlags(Qt::TextSelectableByMouse);
      column->addWidget(message);
    }
    return card;
  }

  // The fingerprint's changes: the heading and its count pill, one row of
  // field chips per category, then the message's other sentences.
  QWidget* ChangeBlock(QWidget* parent, const pf::FingerprintChanges& changes) {
    const ThemeRecord& t = style_.theme;
    const DesignColors& c = style_.colors;
    auto* block = new QWidget(parent);
    block->setObjectName("fingerprint-changes");
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* heading_box = new QWidget(block);
    auto* hb = new QVBoxLayout(heading_box);
    // In line with the title after its 17 px icon and 8 px gap.
    hb->setContentsMargins(25, 8, 0, 10);
    auto* heading = new ChipFlow(8, heading_box);
    heading->setObjectName("change-heading");
    hb->addWidget(heading);
    auto* title = Text(heading, Q(locales::LaunchCheckFingerprintChanged()), 12, t.text, "change-title");
    title->setWordWrap(false);
    heading->Add(title);
    heading->Add(
        Chip(heading, Q(locales::LaunchCheckChangeCount(changes.count)), 10, t.text_muted, "change-count",
             QStringLiteral("padding: 1px 6px; border-radius: 4px; background: %1;").arg(Css(c.control_muted))));
    column->addWidget(heading_box);
    for (std::size_t i = 0; i < changes.groups.size(); ++i) {
      const auto& group = changes.groups[i];
      auto* row = new QFrame(block);
      row->setObjectName(Q(group.category));
      row->setStyleSheet(
          QStringLiteral("QFrame#%1 { border-top: 1px solid %2; }").arg(Q(group.category), Css(t.border)));
      auto* r = new QHBoxLayout(row);
      r->setContentsMargins(0, 10, 0, i + 1 == changes.groups.size() ? 0 : 10);
      r->setSpacing(10);
      auto* label = Text(row, Q(pf::ChangeCategoryLabel(group.category)), 11, t.text_muted, "change-category");
      label->setFixedWidth(88);
      r->addWidget(label, 0, Qt::AlignTop);
      auto* chips = new ChipFlow(5, row);
      chips->setObjectName("change-fields");
      for (const std::string& field : group.fields) {
        chips->Add(Chip(chips, Q(RuntimeText(field)), 11, t.text, "change-field",
                        QStringLiteral("padding: 2px 6px; border-radius: 4px; background: %1; border: 1px solid %2;")
                            .arg(Css(c.control_muted), Css(c.control_border))));
      }
      r->addWidget(chips, 1);
      column->addWidget(row);
    }
    if (!changes.notes.empty()) {
      auto* notes = new QFrame(block);
      notes->setObjectName("change-notes");
      notes->setStyleSheet(QStringLiteral("QFrame#change-notes { border-top: 1px solid %1; }").arg(Css(t.border)));
      auto* nc = new QVBoxLayout(notes);
      nc->setContentsMargins(0, 11, 0, 0);
      nc->setSpacing(8);
      for (const auto& note : changes.notes) nc->addWidget(Text(notes, Q(RuntimeText(note)), 12, t.text_muted));
      column->addSpacing(11);
      column->addWidget(notes);
    }
    return block;
  }
  // A one-line label drawn as a chip by `sheet`.
  QLabel* Chip(QWidget* parent, const QString& text, int size, Color ink, const char* name, const QString& sheet) {
    auto* chip = Text(parent, text, size, ink, name);
    chip->setWordWrap(false);
    chip->setStyleSheet(QStringLiteral("QLabel { %1 }").arg(sheet));
    return chip;
  }

  // `key` is both the object name and the selector of the sheet, so it has to be a plain
  // identifier. The colour `c` is used in full for icon and text, at 7 % for the background and at
  // 25 % for the border.
  QWidget* Notice(QWidget* parent, const icons::LineIcon& icon, const std::string& text, Color c, const char* key) {
    auto* box = new QFrame(parent);
    box->setObjectName(key);
    box->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 7px; }")
                           .arg(key, Css(WithAlpha(c, 0.07)), Css(WithAlpha(c, 0.25))));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(9);
    row->addWidget(IconLabel(box, icon, 17, c), 0, Qt::AlignTop);
    auto* label = Text(box, Q(text), 12, c, "notice-text");
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(label, 1);
    return box;
  }

  QWidget* DecisionLine(QWidget* parent, const icons::LineIcon& icon, const std::string& label,
                        const std::string& text) {
    auto* w = new QWidget(parent);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(IconLabel(w, icon, 16, style_.theme.text_muted), 0, Qt::AlignTop);
    auto* rich = new QLabel(w);
    // Rich text allows two colours within one wrapping paragraph. Both texts are escaped, so a "<"
    // in them shows as a character instead of starting a tag. The one arg() call with all four
    // values fills them in a single pass, so a "%1" inside a text is left as it is.
    rich->setTextFormat(Qt::RichText);
    rich->setWordWrap(true);
    rich->setText(QStringLiteral("<span style='color:%1'>%2：</span><span style='color:%3'>%4</span>")
                      .arg(Css(style_.theme.text), Q(label).toHtmlEscaped(), Css(style_.theme.text_muted),
                           Q(text).toHtmlEscaped()));
    QFont f = rich->font();
    f.setPixelSize(11);
    rich->setFont(f);
    row->addWidget(rich, 1);
    return w;
  }

  void Refresh() {
    const pf::LaunchDialogView v = pf::DeriveLaunchDialog(queue_, Translate);
    if (!v.visible) {
      if (is_open()) modal_->Close();
      return;
    }
    if (!is_open()) Open();
    const auto& job = queue_.job;
    // Made once: its title follows the interface language.
    title_->setText(Q(locales::LaunchCheckTitle()));
    modal_->panel()->setAccessibleName(title_->text());
    profile_->setText(Q(v.profile_number.empty() ? v.profile_name : v.profile_number + "  " + v.profile_name));
    profile_->setToolTip(Q(v.profile_name));
    queue_label_->setVisible(!queue_.queue_label.empty());
    queue_label_->setText(Q(queue_.queue_label));
    queue_label_->setAccessibleName(Q(locales::LaunchCheckQueueLabel() + " " + queue_.queue_label));
    close_->SetLabel(Q(v.close_label));
    close_->setToolTip(Q(v.close_label));
    close_->SetDisabled(v.busy);

    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(20, 17, 20, 17);
    column->setSpacing(14);
    auto* summary = new QVBoxLayout();
    summary->setSpacing(11);
    auto* head = new QHBoxLayout();
    head->setSpacing(7);
    if (v.checking || v.busy || (v.ready && !v.needs_confirmation)) {
      head->addWidget(new LoadingIndicator(15, style_.theme.accent, body));
    }
    auto* title = Text(body, Q(v.title), 13, style_.theme.text, "launch-state");
    QFont tf = title->font();
    tf.setWeight(QFont::Medium);
    title->setFont(tf);
    head->addWidget(title, 1);
    head->addWidget(Text(body, Q(base::Sprintf("%d / %d", v.completed, v.total)), style_.font(0.8214286),
                         style_.theme.text_muted, "launch-count"));
    summary->addLayout(head);
    auto* track = new QFrame(body);
    track->setObjectName("launch-progress");
    track->setAccessibleName(Q(locales::LaunchCheckProgress()));
    track->setFixedHeight(5);
    track->setStyleSheet(QStringLiteral("QFrame#launch-progress { background: %1; border-radius: 3px; }")
                             .arg(Css(style_.colors.control_border)));
    auto* fill = new QFrame(track);
    fill->setObjectName("launch-fill");
    const Color fill_color =
        v.blocked || v.failed ? Danger() : (v.ready && v.warnings > 0 ? Warning() : style_.theme.accent);
    fill->setStyleSheet(
        QStringLiteral("QFrame#launch-fill { background: %1; border-radius: 3px; }").arg(Css(fill_color)));
    fill->setProperty("fraction", v.total > 0 ? static_cast<double>(v.completed) / v.total : 0.0);
    track->installEventFilter(this);
    summary->addWidget(track);
    column->addLayout(summary);
    // A launch that failed after its checks leads with the kernel's reason.
    if (v.launch_failed) {
      column->addWidget(Notice(body, icons::CircleAlert(), v.failure, Danger(), "launch-failure"));
    }
    for (const auto& item : v.issues) column->addWidget(Issue(body, item));
    if (!v.others.empty()) {
      if (v.show_issues) {
        auto* section = new QFrame(body);
        section->setObjectName("launch-passed");
        section->setStyleSheet(
            QStringLiteral("QFrame#launch-passed { background: %1; border: 1px solid %2; border-radius: 7px; }")
                .arg(Css(style_.colors.control_muted), Css(style_.theme.border)));
        auto* sc = new QVBoxLayout(section);
        sc->setContentsMargins(12, 11, 12, queue_.show_passed ? 12 : 11);
        auto* toggle = new QPushButton(section);
        toggle->setObjectName("launch-passed-toggle");
        toggle->setFlat(true);
        const std::string header =
            v.passed > 0 ? locales::LaunchCheckPassedCount(v.passed) : locales::LaunchCheckOtherChecks();
        toggle->setAccessibleName(Q(header));
        auto* tr = new QHBoxLayout(toggle);
        tr->setContentsMargins(0, 0, 0, 0);
        tr->setSpacing(8);
        tr->addWidget(IconLabel(toggle, icons::CircleCheck(), 17, Success()));
        tr->addWidget(Text(toggle, Q(header), 12, style_.theme.text), 1);
        tr->addWidget(Text(toggle, Q(locales::LaunchCheckShowDetails()), 11, style_.theme.text_muted));
        tr->addWidget(IconLabel(toggle, queue_.show_passed ? icons::ChevronUp() : icons::ChevronDown(), 14,
                                style_.theme.text_muted));
        toggle->setMinimumHeight(20);
        QObject::connect(toggle, &QAbstractButton::clicked, this, [this] {
          queue_.show_passed = !queue_.show_passed;
          changed_();
        });
        sc->addWidget(toggle);
        if (queue_.show_passed) sc->addWidget(CheckList(section, v.others));
        column->addWidget(section);
      } else {
        column->addWidget(CheckList(body, v.others));
      }
    }
    if ((v.blocked || v.failed) && !v.launch_failed) {
      column->addWidget(Notice(body, icons::CircleAlert(), v.failure, Danger(), "launch-failure"));
    }
    const std::string restore_hint = [&] {
      if (job && job->can_restore_fingerprint) return locales::LaunchCheckRestoreDescription();
      std::string reason =
          job ? MessageText(job->restore_fingerprint_reason, job->restore_fingerprint_reason_i18n) : std::string();
      return reason.empty() ? locales::LaunchCheckRestoreUnavailable() : reason;
    }();
    if (v.ready && v.warnings > 0) {
      auto* decisions = new QFrame(body);
      decisions->setObjectName("launch-decisions");
      decisions->setStyleSheet(
          QStringLiteral("QFrame#launch-decisions { border-top: 1px solid %1; }").arg(Css(style_.theme.border)));
      auto* dc = new QVBoxLayout(decisions);
      dc->setContentsMargins(0, 11, 0, 0);
      dc->setSpacing(7);
      dc->addWidget(DecisionLine(decisions, icons::CirclePlay(), locales::LaunchCheckContinueLabel(),
                                 v.fingerprint_issue ? locales::LaunchCheckContinueFingerprint()
                                                     : locales::LaunchCheckContinueConfiguration()));
      if (v.fingerprint_issue) {
        dc->addWidget(
            DecisionLine(decisions, icons::RotateCcw(), locales::LaunchCheckRestore(),
                         job && job->can_restore_fingerprint ? locales::LaunchCheckRestoreChoice() : restore_hint));
      }
      column->addWidget(decisions);
    }
    if (v.ready && v.warnings == 0 && queue_.awaiting) {
      column->addWidget(Notice(body, icons::CircleCheck(), locales::LaunchCheckRestoredDescription(),
                               style_.theme.accent, "launch-restored"));
    }
    column->addStretch(1);
    RestyleAll(body, style_);
    // Each profile's checks start at the top; the same profile's next
    // state keeps where the reader was.
    const std::string shown_profile = job ? job->profile_id : std::string();
    ReplaceScrolled(scroll_, body);
    body->setAutoFillBackground(false);
    if (shown_profile != scrolled_profile_) {
      scrolled_profile_ = shown_profile;
      scroll_->verticalScrollBar()->setValue(0);
    }

    const auto button = [](Button* b, const pf::DialogButton& d) {
      b->setVisible(d.shown);
      if (!d.label.empty()) b->SetLabel(Q(d.label));
      b->SetBusy(d.spinning);
      b->SetDisabled(d.disabled);
    };
    button(dismiss_, v.dismiss);
    button(retry_, v.retry);
    button(restore_, v.restore);
    restore_->setToolTip(Q(restore_hint));
    button(confirm_, v.confirm);
    if (!dismiss_->hasFocus() && dismiss_->isVisible()) dismiss_->setFocus();
    const int window_h = modal_->parentWidget() ? modal_->parentWidget()->height() : 800;
    const int panel_h = std::min({760, window_h - 48, modal_->AvailableHeight()});
    modal_->panel()->setMaximumHeight(panel_h);
    // The body takes the height its content needs, as far as the panel
    // leaves room beside the header and the footer; beyond that it scrolls.
    QWidget* header = modal_->panel()->findChild<QWidget*>("launch-header");
    QWidget* footer = modal_->panel()->findChild<QWidget*>("launch-footer");
    const QMargins pad = modal_->content()->contentsMargins();
    const int room = panel_h - pad.top() - pad.bottom() - header->sizeHint().height() - footer->sizeHint().height();
    const int wanted = body->layout()->totalHeightForWidth(std::max(1, scroll_->viewport()->width()));
    scroll_->setMinimumHeight(std::max(0, std::min(room, wanted > 0 ? wanted : body->sizeHint().height())));
    // Placed again for the new content: 600 wide, at most 96 % of the window.
    modal_->SetPanelWidth(600, 0.96);
  }

  // The track is new with each body, so it and its fill are recognised by object name and not by
  // stored pointers. A track 560 wide at a fraction of 0.5 gets a fill of 280. Show is handled as
  // well as Resize so that the fill is also set when the track first appears. The event is passed
  // on, never consumed.
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The progress fill follows its track's width.
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show) {
      if (auto* track = qobject_cast<QFrame*>(watched); track && track->objectName() == "launch-progress") {
        if (auto* fill = track->findChild<QFrame*>("launch-fill")) {
          const double fraction = fill->property("fraction").toDouble();
          fill->setGeometry(0, 0, static_cast<int>(std::lround(track->width() * fraction)), track->height());
        }
      }
    }
    return ShadedDialog::eventFilter(watched, event);
  }

  void Restyle(const KitStyle& style) {
    // Stored first, as the colour helpers and the builders of the body read it at the next
    // Refresh(). Colours already written into the present body's own sheets stay until then.
    style_ = style;
    RestyleAll(modal_.data(), style);
    const DesignColors& c = style.colors;
    // The icon is a pixmap drawn in a fixed colour, so a new theme needs a new one.
    shield_->setPixmap(icons::ShieldCheck().Pixmap(QSize(20, 20), ToQColor(c.accent_ink)));
    shield_->setStyleSheet(QStringLiteral("QLabel { border: 1px solid %1; background: %2; border-radius: 9px; }")
                               .arg(Css(c.accent_border), Css(c.accent_softer)));
    QFont f = title_->font();
    f.setPixelSize(15);
    f.setWeight(QFont::DemiBold);
    title_->setFont(f);
    // The header is made once: its texts take the new theme's colours, in
    // sheets of their own, which the header's sheet does not reach.
    SetSheet(title_, QStringLiteral("QLabel { color: %1; }").arg(Css(style.theme.text)));
    for (QLabel* muted : {profile_, queue_label_}) {
      SetSheet(muted, QStringLiteral("QLabel { color: %1; }").arg(Css(style.theme.text_muted)));
    }
    modal_->panel()
        ->findChild<QWidget*>("launch-header")
        ->setStyleSheet(
            QStringLiteral("QWidget#launch-header { border-bottom: 1px solid %1; }").arg(Css(style.theme.border)));
    modal_->panel()
        ->findChild<QWidget*>("launch-footer")
        ->setStyleSheet(
            QStringLiteral("QWidget#launch-footer { border-top: 1px solid %1; }").arg(Css(style.theme.border)));
  }

  // Not owned: the queue has to outlive the dialog, whose handlers read and change it.
  pf::LaunchChecks& queue_;
  // Called after each cancel, decision or folding, without a test for emptiness, so a callable
  // function has to be passed.
  std::function<void()> changed_;
  KitStyle style_;
  QLabel* shield_;
  QLabel* title_;
  QLabel* profile_;
  QLabel* queue_label_;
  IconButton* close_;
  QScrollArea* scroll_;
  // The profile whose checks the body last showed, or empty when there was no job. A different id
  // sends the scroll position back to the top.
  std::string scrolled_profile_;
  Button* dismiss_;
  Button* retry_;
  Button* restore_;
  Button* confirm_;
};

// The window becomes the QObject parent, so this object is destroyed with it unless it is deleted
// earlier.
ProfilesLaunchDialog::ProfilesLaunchDialog(QWidget* window, profiles::LaunchChecks& queue,
                                           std::function<void()> changed)
    : QObject(window), impl_(std::make_unique<Impl>(window, queue, std::move(changed))) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs for its deletion.
ProfilesLaunchDialog::~ProfilesLaunchDialog() = default;
void ProfilesLaunchDialog::Refresh() { impl_->Refresh(); }
void ProfilesLaunchDialog::Restyle(const KitStyle& style) { impl_->Restyle(style); }
QWidget* ProfilesLaunchDialog::panel() const { return impl_->modal()->panel(); }
bool ProfilesLaunchDialog::is_open() const { return impl_->is_open(); }

}  // namespace wrenmoor::gui
