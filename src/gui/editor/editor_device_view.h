// The profile editor's device tab: the kernel selector, the system tiles
// with their version lists, the User-Agent, the device template, CPU and
// RAM, the resolution, the WebGL metadata, the device name and the MAC
// address. A thin view of the form: the rows are rebuilt when what they
// offer changes; typed texts follow the fingerprint without a rebuild.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "gui/kit/widgets.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace wrenmoor::gui {

namespace editor {
class ProfileForm;
}

class EditorDeviceTab : public QWidget {
 public:
  // `prompt_download`: a version that is not installed was asked for, with
  // whether the catalog offers it.
  EditorDeviceTab(editor::ProfileForm& form, std::function<void()> changed,
                  std::function<void(const std::string& version, bool downloadable)> prompt_download,
                  QWidget* parent = nullptr);
  ~EditorDeviceTab() override;

  void Refresh(const KitStyle& style);
  // The editor opened again: the lists close and the rows are made afresh.
  void Reset();

  // The open kernel list and version list (tests).
  QFrame* kernel_popup() const noexcept { return kernel_popup_; }
  QFrame* versions_popup() const noexcept { return versions_popup_; }

 private:
  std::string Signature() const;
  void Build();
  void Update();
  QWidget* Row(const std::string& key, const std::string& label, QVBoxLayout** content, QLabel** message = nullptr);
  void BuildKernel(QVBoxLayout* content, bool locked);
  void BuildPlatforms(QVBoxLayout* content, bool locked);
  void BuildUserAgent(QVBoxLayout* content, bool locked);
  void BuildTemplate(QVBoxLayout* content);
  void BuildHardware(bool locked);
  void BuildResolution(QVBoxLayout* content, bool locked);
  void BuildTextRow(const std::string& key, bool locked);
  void OpenKernelList();
  void OpenVersions(const std::string& family);
  void FillVersions();
  void ClosePopups();
  void CloseKernelList();

  editor::ProfileForm& f_;
  std::function<void()> changed_;
  std::function<void(const std::string&, bool)> prompt_download_;
  KitStyle style_;
  std::string signature_;
  QVBoxLayout* column_;
  bool syncing_ = false;
  QWidget* kernel_trigger_ = nullptr;
  QFrame* kernel_popup_ = nullptr;
  std::string versions_family_;
  std::string versions_signature_;
  QFrame* versions_popup_ = nullptr;
  QPlainTextEdit* ua_ = nullptr;
  QLineEdit* device_name_ = nullptr;
  QLineEdit* mac_address_ = nullptr;
  QLineEdit* screen_width_ = nullptr;
  QLineEdit* screen_height_ = nullptr;
  QFrame* screen_row_ = nullptr;
  QLabel* screen_message_ = nullptr;
};

}  // namespace wrenmoor::gui
