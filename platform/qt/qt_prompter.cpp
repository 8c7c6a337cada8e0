/*
 * Shows the Prompter's boxes as Qt message boxes, made only on the prompter's own thread. On that
 * thread, ask runs a box's own loop through show(). From another thread, ask_until queues the box
 * to that thread and waits on a condition variable, checking its stop every 20 ms. make_box
 * records each box in boxes_ so that abandon() can close them all with their stopped answer; after
 * that, every ask answers StoppedAnswer.
 */
#include "platform/qt/qt_prompter.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace moxel {
namespace {

// The trailing return covers values outside the enum, which the switch leaves out.
QMessageBox::StandardButton to_qt(Answer a) {
  switch (a) {
    case Answer::ok: return QMessageBox::Ok;
    case Answer::cancel: return QMessageBox::Cancel;
    case Answer::yes: return QMessageBox::Yes;
    case Answer::no: return QMessageBox::No;
    case Answer::retry: return QMessageBox::Retry;
  }
  return QMessageBox::Ok;
}

Answer from_qt(int b) {
  switch (b) {
    case QMessageBox::Cancel: return Answer::cancel;
    case QMessageBox::Yes: return Answer::yes;
    case QMessageBox::No: return Answer::no;
    case QMessageBox::Retry: return Answer::retry;
    default: return Answer::ok;
  }
}

QMessageBox::StandardButtons buttons_of(Buttons b) {
  switch (b) {
    case Buttons::ok: return QMessageBox::Ok;
    case Buttons::ok_cancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case Buttons::yes_no: return QMessageBox::Yes | QMessageBox::No;
    case Buttons::yes_no_cancel: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case Buttons::retry_cancel: return QMessageBox::Retry | QMessageBox::Cancel;
  }
  return QMessageBox::Ok;
}

QMessageBox::Icon icon_of(Icon i) {
  switch (i) {
    case Icon::none: return QMessageBox::NoIcon;
    case Icon::information: return QMessageBox::Information;
    case Icon::exclamation: return QMessageBox::Warning;
    case Icon::stop: return QMessageBox::Critical;
    case Icon::question: return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

QtPrompter::QtPrompter(QWidget* parent_window) : window_(parent_window) {}

QMessageBox* QtPrompter::make_box(const std::string& caption, const std::string& text, Buttons buttons,
                                  Icon icon, Answer preset) {
  auto* box = new QMessageBox(icon_of(icon), QString::fromStdString(caption), QString::fromStdString(text),
                              buttons_of(buttons), window_);
  box->setDefaultButton(to_qt(preset));
  // Lets abandon() close the box with its stopped answer without knowing its buttons; for yes_no
  // it stores No.
  box->setProperty("moxel_stopped_answer", int(to_qt(StoppedAnswer(buttons))));
  // Drops entries whose boxes were deleted, so boxes_ does not grow with each box.
  boxes_.removeAll(nullptr);
  boxes_.append(box);
  return box;
}

Answer QtPrompter::ask(const std::string& caption, const std::string& text, Buttons buttons,
                       Icon icon, Answer preset) {
  // Another thread must not make the box, so it waits through ask_until with a stop that never
  // fires.
  if (QThread::currentThread() == thread()) return show(caption, text, buttons, icon, preset);
  return ask_until([] { return false; }, caption, text, buttons, icon, preset);
}

Answer QtPrompter::ask_until(const std::function<bool()>& stopped, const std::string& caption,
                             const std::string& text, Buttons buttons, Icon icon, Answer preset) {
  if (stopped() || abandoned_) return StoppedAnswer(buttons);
  if (QThread::currentThread() == thread()) return show(caption, text, buttons, icon, preset);

  // The box is opened without a loop of its own; this thread waits for its answer, looking at the
  // stop meanwhile.
  struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    Answer answer = Answer::ok;
    QPointer<QMessageBox> box;
  };
  auto pending = std::make_shared<Pending>();
  QMetaObject::invokeMethod(
      this,
      [this, pending, caption, text, buttons, icon, preset] {
        // Keeps only the first answer: finished and then destroyed both reach it for one box.
        auto answer = [pending](Answer a) {
          {
            std::lock_guard lock(pending->mutex);
            if (pending->answered) return;
            pending->answered = true;
            pending->answer = a;
          }
          pending->cv.notify_all();
        };
        if (abandoned_) return answer(StoppedAnswer(buttons));
        QMessageBox* box = make_box(caption, text, buttons, icon, preset);
        // The destroyed connection answers for a box deleted without finishing, for instance
        // together with its parent window.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(true);
        connect(box, &QMessageBox::finished, box, [answer](int result) { answer(from_qt(result)); });
        connect(box, &QObject::destroyed, this, [answer, buttons] { answer(StoppedAnswer(buttons)); });
        {
          std::lock_guard lock(pending->mutex);
          pending->box = box;
        }
        box->show();
      },
      Qt::QueuedConnection);

  std::unique_lock lock(pending->mutex);
  while (!pending->answered) {
    // On a stop this thread returns at once and queues done(); the box may not be made yet or may
    // be gone already, hence the QPointer check there.
    if (stopped() || abandoned_) {
      lock.unlock();
      QMetaObject::invokeMethod(
          this,
          [pending, buttons] {
            if (pending->box) pending->box->done(to_qt(StoppedAnswer(buttons)));
          },
          Qt::QueuedConnection);
      return StoppedAnswer(buttons);
    }
    // The timeout lets the loop see a stop that nobody notifies.
    pending->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return pending->answer;
}

Answer QtPrompter::show(const std::string& caption, const std::string& text, Buttons buttons,
                        Icon icon, Answer preset) {
  if (abandoned_) return StoppedAnswer(buttons);
  // exec() runs a nested loop in which the box may be deleted, as with its parent; the QPointer is
  // then null and the delete does nothing.
  QPointer<QMessageBox> box = make_box(caption, text, buttons, icon, preset);
  const int result = box->exec();
  delete box.data();
  // If the prompter was abandoned meanwhile, the answer is the stopped one, whatever button closed
  // the box.
  if (abandoned_) return StoppedAnswer(buttons);
  return from_qt(result);
}

void QtPrompter::notify(const std::string& caption, const std::string& text, Icon icon) {
  // Runs directly on the prompter's thread, so the box is up before notify returns; it is queued
  // from other threads.
  QMetaObject::invokeMethod(
      this,
      [this, caption, text, icon] {
        if (abandoned_) return;
        // A box without a parent stays when that window goes; window_ is restored afterwards for
        // later boxes.
        QWidget* window = window_;
        window_ = nullptr;  // it may be the window that is ending
        QMessageBox* box = make_box(caption, text, Buttons::ok, icon, Answer::ok);
        window_ = window;
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->show();
      },
      QThread::currentThread() == thread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

void QtPrompter::abandon() {
  // Set first, so asks that start before the queued close already answer stopped.
  abandoned_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // done() ends each exec() loop or fires finished for queued boxes, so every waiter gets
        // its stopped answer.
        for (const QPointer<QMessageBox>& box : boxes_)
          if (box) box->done(box->property("moxel_stopped_answer").toInt());
        boxes_.removeAll(nullptr);
      },
      QThread::currentThread() == thread() ? Qt::DirectConnection : Qt::QueuedConnection);
}

// Counts boxes still alive and visible; dead entries are only skipped.
int QtPrompter::open_boxes() const {
  int n = 0;
  for (const QPointer<QMessageBox>& box : boxes_)
    if (box && box->isVisible()) ++n;
  return n;
}

// Other threads queue the beep and return without waiting.
void QtPrompter::beep() {
  if (QThread::currentThread() == thread())
    QApplication::beep();
  else
    QMetaObject::invokeMethod(this, [] { QApplication::beep(); }, Qt::QueuedConnection);
}

}  // namespace moxel
