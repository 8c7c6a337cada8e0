#include "kestrel/ui/program_icon.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

namespace kestrel {
namespace {

QPixmap Draw(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  // A dark tile with a light rim reads on light and on dark panels alike.
  painter.setPen(QPen(QColor(0xE8, 0xEC, 0xF2), qMax(1.0, s / 16)));
  painter.setBrush(QColor(0x1C, 0x3A, 0x6E));
  painter.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.18, s * 0.18);
  QFont font("DejaVu Sans");
  font.setBold(true);
  font.setPixelSize(qMax(6, int(s * 0.62)));
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRectF(0, -s * 0.04, s * 0.86, s), Qt::AlignCenter, "K");
  // The link mark: a green dot in the lower right corner.
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0x3C, 0xC8, 0x5A));
  painter.drawEllipse(QRectF(s * 0.66, s * 0.66, s * 0.24, s * 0.24));
  return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(Draw(size));
  return icon;
}

}  // namespace kestrel
