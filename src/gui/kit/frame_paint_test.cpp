#include "gui/kit/frame_paint.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "gui/kit/qt_colors.h"
#include "gui/testing/gui_fixture.h"

namespace wrenmoor::gui {
namespace {

QImage Canvas(qreal ratio) {
  QImage image(QSize(120, 60) * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(QColor(250, 250, 250));
  return image;
}

int Difference(const QImage& a, const QImage& b) {
  int most = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                       std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
    }
  }
  return most;
}

// A shape drawn from its picture looks as the path drawn in place does,
// wherever it falls within a pixel and at any pixel ratio; the second
// drawing, from the kept picture, as well.
TEST(FramePaintTest, APictureDrawsWhatThePathDraws) {
  auto& env = testing::GuiEnvironment::Get();
  ASSERT_TRUE(env.ok()) << env.error();
  struct Case {
    QPointF at;
    qreal ratio;
    Color fill, border;
    double border_width;
  };
  const Color fill{0x63, 0x66, 0xf1, 0x30}, border{0x20, 0x20, 0x20, 0xff}, none{0, 0, 0, 0};
  const Case cases[] = {
      {{0, 0}, 1, fill, border, 1},     {{3, 7}, 1, fill, border, 1},      {{0.5, 0.25}, 1, fill, border, 1},
      {{2.5, 1.5}, 2, fill, border, 1}, {{1, 1}, 1.5, fill, border, 2},    {{4, 2}, 1, fill, none, 1},
      {{4, 2}, 1, none, border, 1},     {{0.75, 3}, 2, none, border, 0.5},
  };
  for (const Case& c : cases) {
    const QRectF box(8.5, 6.5, 95, 33);
    QImage expected = Canvas(c.ratio);
    {
      QPainter p(&expected);
      p.setRenderHint(QPainter::Antialiasing);
      p.translate(c.at);
      QPainterPath path;
      path.addRoundedRect(box, 7, 7);
      if (c.fill.a > 0) p.fillPath(path, ToQColor(c.fill));
      if (c.border.a > 0) {
        p.setPen(QPen(ToQColor(c.border), c.border_width));
        p.drawPath(path);
      }
    }
    for (int round = 0; round < 2; ++round) {
      QImage drawn = Canvas(c.ratio);
      {
        QPainter p(&drawn);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(c.at);
        PaintRoundedShape(p, box, 7, c.fill, c.border, c.border_width);
      }
      EXPECT_LE(Difference(expected, drawn), 2)
          << "at " << c.at.x() << "," << c.at.y() << " ratio " << c.ratio << " round " << round;
    }
  }
}

}  // namespace
}  // namespace wrenmoor::gui
