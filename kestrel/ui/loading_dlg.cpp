/*
 * Shows a node's boot screen as a fixed grid of character cells and forwards key presses to it as
 * numeric key codes. A LoadingScreen, made in the constructor, polls the node and calls back
 * through hooks. Redraws are handed to the GUI thread while the calling thread waits. When the
 * screen reports its end, a 100 ms timer keeps the dialog open until the CNC runs or 30 s pass.
 * done() and Shutdown() both set closing_ and wake that waiter before the screen is stopped or
 * destroyed, so a blocked redraw never holds up closing.
 */
#include "kestrel/ui/loading_dlg.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <algorithm>

namespace kestrel {
namespace {

// After the screen reports kEnded, the running check is polled every 100 ms and gives up after
// 30000 ms, which is 300 polls.
constexpr int kRunningPollMs = 100;
constexpr int kRunningLimitMs = 30000;

// An error without text is not shown at all.
void ShowError(QWidget* parent, const CItfErr& e) {
  if (!e.text().empty()) QMessageBox::critical(parent, QString(), QString::fromStdString(e.text()));
}

}  // namespace

// Returns 0 for any key it does not map, and the caller then sends nothing; for example keypad 5
// gives 96 + 5 = 101.
int VirtualKeyOf(int key, Qt::KeyboardModifiers modifiers) {
  // The keypad check comes before the switch, so digits typed on the keypad get their own codes
  // instead of the plain digit codes.
  if ((modifiers & Qt::KeypadModifier) && key >= Qt::Key_0 && key <= Qt::Key_9) return 96 + key - Qt::Key_0;
  switch (key) {
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab: return 9;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Shift: return 16;
    case Qt::Key_Control: return 17;
    case Qt::Key_Alt: return 18;
    case Qt::Key_Escape: return 27;
    case Qt::Key_Space: return 32;
    case Qt::Key_PageUp: return 33;
    case Qt::Key_PageDown: return 34;
    case Qt::Key_End: return 35;
    case Qt::Key_Home: return 36;
    case Qt::Key_Left: return 37;
    case Qt::Key_Up: return 38;
    case Qt::Key_Right: return 39;
    case Qt::Key_Down: return 40;
    case Qt::Key_Insert: return 45;
    case Qt::Key_Delete: return 46;
    default: break;
  }
  // F-keys are numbered from 0x70, so F3 gives 0x70 + 2 = 0x72.
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return 0x70 + key - Qt::Key_F1;
  // Letters and top-row digits keep their Qt key value.
  if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) return key;
  return 0;
}

// Without a reporter, errors go to a message box over this dialog.
CLoadingDlg::CLoadingDlg(int node, int mode, const QString& app_title, const QString& owner_title,
                         QWidget* parent, Reporter reporter)
    : QDialog(parent), reporter_(reporter ? std::move(reporter) : Reporter([this](const CItfErr& e) { ShowError(this, e); })) {
  setWindowTitle(app_title + " - " + owner_title);
  font_ = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font_.setPointSize(9);
  const QFontMetrics metrics(font_);
  const int extent = metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // The extent covers 52 letters, so extent/26 is twice the average width, and +1 then /2 rounds
  // it; an extent of 364 gives (14+1)/2 = 7. The result is raised to at least the width of 'W' and
  // never below 1.
  cell_width_ = std::max({(extent / 26 + 1) / 2, metrics.horizontalAdvance('W'), 1});
  cell_height_ = std::max(metrics.height(), 1);
  setFixedSize(kScreenColumns * cell_width_, kScreenLines * cell_height_);
  setFocusPolicy(Qt::StrongFocus);

  LoadingScreen::Hooks hooks;
  // Runs on the screen's own thread: it posts the redraw to the GUI thread and blocks until
  // RedrawOnGuiThread clears redraw_pending_ or the dialog starts closing.
  hooks.redraw = [this] {
    std::unique_lock lock(redraw_mutex_);
    if (closing_) return;
    redraw_pending_ = true;
    QMetaObject::invokeMethod(this, &CLoadingDlg::RedrawOnGuiThread, Qt::QueuedConnection);
    redraw_cv_.wait(lock, [this] { return !redraw_pending_ || closing_; });
  };
  // The end result is queued so that Ended, and any done() it calls, runs on the GUI thread.
  hooks.ended = [this](int result) {
    QMetaObject::invokeMethod(this, [this, result] { Ended(result); }, Qt::QueuedConnection);
  };
  hooks.report = [this](const CItfErr& e) { reporter_(e); };
  hooks.waiting = [this] { QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection); };
  try {
    screen_ = std::make_unique<LoadingScreen>(node, mode, std::move(hooks));
    screen_->Start();
    shown_ = screen_->Shadow();
  } catch (const CItfErr& e) {
    screen_.reset();
    reporter_(e);
    // Queued so that the dialog ends with 3 once its event loop runs, not from inside the
    // constructor.
    QMetaObject::invokeMethod(this, [this] { QDialog::done(3); }, Qt::QueuedConnection);
  }

  running_timer_.setInterval(kRunningPollMs);
  connect(&running_timer_, &QTimer::timeout, this, [this] {
    running_waited_ms_ += kRunningPollMs;
    bool running = false;
    try {
      running = screen_->WaitRunning(0);
    } catch (const CItfErr&) {
      // The link is gone, so there is nothing more to wait for and the dialog ends.
      running = true;  // the link is gone: nothing more to wait for
    }
    if (running || running_waited_ms_ >= kRunningLimitMs) {
      running_timer_.stop();
      QDialog::done(0);
    }
  });
}

CLoadingDlg::~CLoadingDlg() { Shutdown(); }

void CLoadingDlg::Shutdown() {
  {
    std::lock_guard lock(redraw_mutex_);
    // closing_ is set and the waiter is woken before screen_.reset(), so a screen thread blocked
    // in the redraw hook is released before it is stopped.
    closing_ = true;
  }
  redraw_cv_.notify_all();
  running_timer_.stop();
  screen_.reset();  // stops the poll thread and reports its recorded error
}

void CLoadingDlg::done(int result) {
  {
    std::lock_guard lock(redraw_mutex_);
    closing_ = true;
  }
  redraw_cv_.notify_all();
  // Stop is called here, while the screen object stays alive until the destructor calls Shutdown.
  if (screen_) screen_->Stop();
  running_timer_.stop();
  QDialog::done(result);
}

void CLoadingDlg::RedrawOnGuiThread() {
  std::vector<int> lines;
  {
    std::lock_guard lock(redraw_mutex_);
    // A redraw queued before closing, or already served, is dropped; closing has already woken the
    // waiter.
    if (closing_ || !redraw_pending_) return;
  }
  try {
    lines = screen_->RedrawChanged();
  } catch (const CItfErr&) {
    // The poll thread meets the same fault at its next access and records it.
  }
  shown_ = screen_->Shadow();
  // Only the lines RedrawChanged reports are repainted, one cell-high strip each.
  for (int line : lines) update(0, line * cell_height_, width(), cell_height_);
  {
    std::lock_guard lock(redraw_mutex_);
    // Clearing the flag and notifying lets the screen thread go on past its redraw hook.
    redraw_pending_ = false;
  }
  redraw_cv_.notify_all();
}

void CLoadingDlg::Ended(int result) {
  if (result == LoadingScreen::kEnded) {
    running_waited_ms_ = 0;
    running_timer_.start();
    return;
  }
  done(result);
}

void CLoadingDlg::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font_);
  const QColor black(0, 0, 0), grey(0xC0, 0xC0, 0xC0), white(0xFF, 0xFF, 0xFF);
  painter.fillRect(rect(), black);
  const int ascent = QFontMetrics(font_).ascent();
  const bool plain = IsLoadingText(shown_);
  for (int line = 0; line < kScreenLines; ++line) {
    const uint8_t* p = shown_.data() + line * kLineBytes;
    // Each line holds 2 bytes per cell, the character and then its attribute; a line stops at its
    // first zero character.
    for (int c = 0; c < kScreenColumns && p[2 * c] != 0; ++c) {
      const uint8_t attr = plain && line == 0 ? 0 : p[2 * c + 1];
      const bool reverse = (attr & kAttrReverse) != 0;
      const bool intense = (attr & kAttrIntense) != 0;
      const QRect cell(c * cell_width_, line * cell_height_, cell_width_, cell_height_);
      // Reverse cells are drawn black on a white background if intense, else black on grey.
      if (reverse) painter.fillRect(cell, intense ? white : grey);
      painter.setPen(reverse ? black : intense ? white : grey);
      painter.drawText(cell.x(), cell.y() + ascent, QString(QChar(p[2 * c])));
    }
  }
  // Another client serves this node's screen: say who, on the last line, until it lets go.
  const std::string holder = screen_ ? screen_->Holder() : std::string();
  if (!holder.empty()) {
    const QRect last(0, (kScreenLines - 1) * cell_height_, width(), cell_height_);
    painter.fillRect(last, grey);
    painter.setPen(black);
    painter.drawText(last.x(), last.y() + ascent,
                     QString::fromStdString("The boot screen is in use by " + holder + "."));
  }
}

bool CLoadingDlg::event(QEvent* event) {
  // Every key goes to the CNC: Tab does not move the focus, Enter and Esc do not close the window.
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    // The key press goes straight to keyPressEvent, and QDialog::event never sees it.
    if (event->type() == QEvent::KeyPress) keyPressEvent(static_cast<QKeyEvent*>(event));
    event->accept();
    return true;
  }
  return QDialog::event(event);
}

void CLoadingDlg::keyPressEvent(QKeyEvent* event) {
  if (screen_) {
    if (const int vk = VirtualKeyOf(event->key(), event->modifiers())) screen_->KeyDown(vk);
  }
  event->accept();
}

}  // namespace kestrel
