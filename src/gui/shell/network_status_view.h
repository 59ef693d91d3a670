// The network block at the foot of the sidebar: the tone, the public IP,
// where it is and how the watched services answered, re-checked every
// 120 s while drawn; a click on the summary opens the details beside it.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

class QFrame;
class QLabel;
class QTimer;
class QVBoxLayout;

namespace wrenmoor::gui {

class App;
class IconButton;

class NetworkStatusView : public QWidget {
 public:
  NetworkStatusView(App& app, QWidget* parent = nullptr);
  ~NetworkStatusView() override;

  // One frame: starts a due check and brings every text up to date.
  void Refresh();
  // The details pop-over, none until first opened.
  QFrame* details() const noexcept { return popover_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Row;
  void BuildDetails();
  void RefreshDetails();
  void PlaceDetails();

  App& app_;
  QTimer* recheck_;
  QLabel* title_ = nullptr;
  QWidget* dot_ = nullptr;
  IconButton* refresh_ = nullptr;
  QWidget* summary_ = nullptr;
  QLabel* ip_ = nullptr;
  QLabel* chevron_ = nullptr;
  QVBoxLayout* places_ = nullptr;
  std::vector<QWidget*> place_rows_;
  std::vector<QWidget*> service_rows_;
  QVBoxLayout* services_ = nullptr;
  std::string rows_signature_;

  // The details.
  QFrame* popover_ = nullptr;
  QLabel* details_title_ = nullptr;
  QLabel* chip_ = nullptr;
  IconButton* close_ = nullptr;
  QLabel* scope_ = nullptr;
  QWidget* notice_ = nullptr;
  QLabel* notice_title_ = nullptr;
  QLabel* notice_text_ = nullptr;
  QLabel* ip_caption_ = nullptr;
  QLabel* ip_value_ = nullptr;
  IconButton* copy_ = nullptr;
  QLabel* ip_error_ = nullptr;
  std::vector<Row> table_;
  QLabel* geo_missing_ = nullptr;
  QLabel* service_name_ = nullptr;
  QLabel* service_status_ = nullptr;
  QLabel* service_reason_ = nullptr;
  IconButton* service_open_ = nullptr;
  QLabel* service_line_ = nullptr;
  QLabel* service_error_ = nullptr;
  QLabel* checked_caption_ = nullptr;
  QLabel* checked_ = nullptr;
  IconButton* refresh_detail_ = nullptr;
  bool refreshing_ = false;
};

}  // namespace wrenmoor::gui
