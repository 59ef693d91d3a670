// The profile editor's fingerprint tab: one labelled row per aspect
// (WebRTC, time zone, geolocation, languages, UI language, fonts with the
// font list, hardware noise, WebGPU, gyroscope and network type where the
// kernel overrides them, Do Not Track, TLS features), each a thin view over
// the form's fingerprint. The rows are rebuilt when what they offer changes;
// the font list's ticks follow the fingerprint without a rebuild.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gui/kit/widgets.h"
#include "locales/presets.h"

class QAbstractButton;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

namespace wrenmoor::gui {

namespace editor {
class ProfileForm;
}

class CheckBox;
class EditorLanguagesEditor;
class LanguagesDialog;
class MediaDevicesDialog;
class SearchField;

class EditorFingerprintTab : public QWidget {
 public:
  EditorFingerprintTab(editor::ProfileForm& form, std::function<void()> changed, QWidget* parent = nullptr);

  void Refresh(const KitStyle& style);
  // The editor opened again: the font list folds and its search empties.
  void Reset();

  bool fonts_open() const noexcept { return fonts_open_; }
  // The font list's check boxes by font name (while the list is open).
  const std::map<std::string, CheckBox*>& font_boxes() const noexcept { return font_boxes_; }
  // The languages editor while the languages are custom.
  EditorLanguagesEditor* languages() const noexcept { return languages_; }
  // The media devices dialog once it was opened.
  MediaDevicesDialog* media() const noexcept { return media_; }
  ~EditorFingerprintTab() override;

 private:
  std::string Signature() const;
  void Build();
  void Update();
  QWidget* Row(const std::string& key, const std::string& label, QVBoxLayout** content);
  QWidget* Segment(const std::string& key, const std::string& current,
                   const std::vector<std::pair<std::string, std::string>>& options, bool disabled,
                   std::function<void(const std::string&)> picked);
  // The support of the features whose rows depend on the kernel.
  std::string Capabilities() const;
  QAbstractButton* Switch(const std::string& key, bool on, const std::string& label, bool disabled, QWidget* parent,
                          std::function<void(bool)> toggled);
  void BuildNoise(QVBoxLayout* content, bool locked);
  void BuildGeoPermission(QVBoxLayout* content, bool locked);
  void BuildCoordinates(QVBoxLayout* content, bool locked);
  void UpdateCoordinates();
  void StepAccuracy(int step);
  QWidget* PresetSelect(const std::string& key, const std::vector<locales::FpPreset>& options, const std::string& label,
                        const std::string& current, const std::string& placeholder, bool locked,
                        std::function<void(const std::string&)> picked);
  void BuildFonts(QVBoxLayout* content, bool disabled);
  void FillFontList();
  void BuildTLS(QVBoxLayout* content, bool disabled);
  // Opens the media devices dialog on the fingerprint, or on the counts the
  // form kept of it.
  void ShowMedia(bool resume);

  bool eventFilter(QObject* watched, QEvent* event) override;

  editor::ProfileForm& f_;
  std::function<void()> changed_;
  KitStyle style_;
  std::string signature_;
  QVBoxLayout* column_;
  bool syncing_ = false;
  bool fonts_open_ = false;
  std::string font_query_;
  std::string listed_query_;
  QScrollArea* font_list_ = nullptr;
  QPlainTextEdit* fonts_text_ = nullptr;
  QLineEdit* latitude_ = nullptr;
  QLineEdit* longitude_ = nullptr;
  QLineEdit* accuracy_ = nullptr;
  QLabel* latitude_error_ = nullptr;
  QLabel* longitude_error_ = nullptr;
  QLabel* accuracy_error_ = nullptr;
  QFrame* accuracy_box_ = nullptr;
  QAbstractButton* accuracy_up_ = nullptr;
  QAbstractButton* accuracy_down_ = nullptr;
  EditorLanguagesEditor* languages_ = nullptr;
  // The languages editor's add-language dialog, kept open across a rebuild.
  QPointer<LanguagesDialog> languages_dialog_;
  MediaDevicesDialog* media_ = nullptr;
  SearchField* font_search_ = nullptr;
  std::map<std::string, CheckBox*> font_boxes_;
  std::map<std::string, CheckBox*> cipher_boxes_;
};

}  // namespace wrenmoor::gui
