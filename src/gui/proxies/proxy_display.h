// The proxy display widgets every proxy view shares: the protocol badge,
// the latency text, a traffic reading, the checking dots, the two-line
// network cell and the details card that hovers over a proxy. Thin views
// of the display rules in gui/proxies/display.h.
#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QWidget>
#include <cstdint>
#include <string>

#include "gui/kit/widgets.h"
#include "gui/proxies/display.h"

class QHBoxLayout;
class QTimer;

namespace wrenmoor::gui {

// The protocol name in its colour; the compact form is upper case.
class ProtocolBadge : public QLabel, public Styled {
 public:
  ProtocolBadge(std::string protocol, bool compact, QWidget* parent = nullptr);
  void SetProtocol(std::string protocol);
  void Restyle(const KitStyle& style) override;
  const std::string& protocol() const noexcept { return protocol_; }

 private:
  std::string protocol_;
  bool compact_;
  KitStyle style_;
};

// "120 ms" in tabular figures, coloured by speed.
class LatencyText : public QLabel, public Styled {
 public:
  explicit LatencyText(std::int64_t ms = 0, QWidget* parent = nullptr);
  void SetLatency(std::int64_t ms);
  void Restyle(const KitStyle& style) override;

 private:
  std::int64_t ms_;
  KitStyle style_;
};

// An arrow, the number and its unit of one traffic direction.
class TrafficReading : public QWidget, public Styled {
 public:
  TrafficReading(bool received, QWidget* parent = nullptr);
  void SetValue(const std::string& value);
  void Restyle(const KitStyle& style) override;

 private:
  bool received_;
  std::string value_;
  QLabel* icon_;
  QLabel* number_;
  QLabel* unit_;
  KitStyle style_;
};

// Six accent dots whose brightness runs round every 900 ms ("Checking").
class DetectionDots : public QWidget, public Styled {
 public:
  explicit DetectionDots(QWidget* parent = nullptr);
  void Restyle(const KitStyle& style) override;
  QSize sizeHint() const override { return {28, 6}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QTimer* timer_;
  QElapsedTimer clock_;
  KitStyle style_;
};

// The exit IP above the flag, location and latency (or the dots).
class NetworkContent : public QWidget, public Styled {
 public:
  explicit NetworkContent(QWidget* parent = nullptr);
  void Set(const std::string& ip, const std::string& country_code, const std::string& location, std::int64_t latency,
           bool checking, bool network_icon);
  void Restyle(const KitStyle& style) override;

 private:
  QLabel* icon_;
  QLabel* ip_;
  QLabel* flag_;
  QLabel* location_;
  LatencyText* latency_;
  DetectionDots* dots_;
  bool network_icon_ = false;
  bool pending_ = true;
  KitStyle style_;
};

// The details card of one proxy, shown while the pointer rests on its
// anchor.
class ProxyDetailsCard : public QFrame, public Styled {
 public:
  // `rows`: its rows are made at once, else when it first pops up.
  ProxyDetailsCard(QWidget* anchor, proxies::ProxyDetails details, bool rows = true);
  // The rows are made again when the card next pops up.
  void SetDetails(proxies::ProxyDetails details);
  const proxies::ProxyDetails& details() const noexcept { return details_; }
  void Restyle(const KitStyle& style) override;
  // Shows the card below its anchor.
  void Popup();
  const proxies::DetailsCard& card() const noexcept { return card_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void Rebuild();
  QWidget* anchor_;
  proxies::ProxyDetails details_;
  proxies::DetailsCard card_;
  double preferred_ = 220;
  bool dirty_ = false;
  KitStyle style_;
};

// The card for `details` attached to `anchor` (owned by the anchor).
ProxyDetailsCard* AttachProxyDetailsCard(QWidget* anchor, proxies::ProxyDetails details);
// The same in `style`, its rows made when it first pops up (a list's rows
// each have one and few are ever shown).
ProxyDetailsCard* AttachProxyDetailsCard(QWidget* anchor, proxies::ProxyDetails details, const KitStyle& style);

// The details texts of the interface.
proxies::DetailsTexts InterfaceDetailsTexts();

}  // namespace wrenmoor::gui
