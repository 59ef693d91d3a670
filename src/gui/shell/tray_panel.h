// The content of the tray panel: the application's name and version, three
// live figures of the running profiles (how many, their CPU and memory),
// the network line, up to five running profiles with their figures, rates
// and a Stop button, and a footer with the ways into the application
// (open, settings, the update check, quit). Every button first closes the
// panel, then runs its action. While it is shown it samples on the App's
// schedule.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QLabel;
class QTimer;
class QScrollArea;
class QVBoxLayout;

namespace wrenmoor::gui {

class App;
struct TrayProfiles;
class Button;
class IconButton;

// What the desktop shell gives the panel.
struct TrayActions {
  std::function<void()> open;
  std::function<void()> settings;
  std::function<void()> check_updates;
  std::function<void()> quit;
  std::function<void()> close;
  // Where the arrow pointing at the tray icon stands inside the panel; none
  // when the tray's place is not known.
  std::function<std::optional<float>()> arrow_x;
};

// "v1.2.3" from "1.2.3" or "v1.2.3".
QString VersionLabel(QString version);

class TrayPanelView : public QWidget {
 public:
  TrayPanelView(App& app, TrayActions actions, QWidget* parent = nullptr);
  ~TrayPanelView() override;

  // Brings the content up to date with the App (once per frame).
  void Refresh();

 private:
  struct Card;
  std::function<void()> Wrapped(const std::function<void()>& action) const;
  QWidget* BuildStats(QWidget* parent);
  QWidget* BuildNetwork(QWidget* parent);
  void RefreshStats(const TrayProfiles& list);
  void RefreshNetwork();
  void RefreshProfiles(const TrayProfiles& list);

  App& app_;
  TrayActions actions_;
  QWidget* panel_ = nullptr;
  QLabel* logo_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* version_ = nullptr;
  QLabel* stat_values_[3] = {};
  QLabel* stat_units_[3] = {};
  QLabel* stat_labels_[3] = {};
  QWidget* network_dot_ = nullptr;
  QLabel* network_ip_ = nullptr;
  QLabel* network_place_ = nullptr;
  IconButton* network_refresh_ = nullptr;
  QLabel* caption_ = nullptr;
  QLabel* list_note_ = nullptr;
  QScrollArea* list_scroll_ = nullptr;
  QVBoxLayout* cards_ = nullptr;
  std::map<std::string, std::unique_ptr<Card>> card_by_id_;
  Button* more_ = nullptr;
  QWidget* divider_ = nullptr;
  QTimer* redraw_ = nullptr;
  Button* open_ = nullptr;
  IconButton* settings_ = nullptr;
  IconButton* updates_ = nullptr;
  IconButton* quit_ = nullptr;
};

}  // namespace wrenmoor::gui
