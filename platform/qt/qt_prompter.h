#pragma once
// The Prompter of the Qt programs: QMessageBox and QApplication::beep. A call from a thread other
// than the GUI thread shows the box on the GUI thread and waits for the answer without blocking
// that thread's event loop, so node threads can ask the operator without touching widgets
// themselves, and a thread asked to stop (ask_until) leaves its box at once.
//
// Abandon (the program is ending) closes every box that is up and answers every later one at once,
// each with StoppedAnswer: no box can hold the end of the program.
#include <QList>
#include <QObject>
#include <QPointer>
#include <atomic>

#include "platform/prompter.h"

class QMessageBox;
class QWidget;

namespace moxel {

class QtPrompter : public QObject, public Prompter {
  Q_OBJECT
 public:
  // `parent_window` (may be null) is the window the boxes are modal to.
  explicit QtPrompter(QWidget* parent_window = nullptr);
  void set_parent_window(QWidget* w) { window_ = w; }

  Answer ask(const std::string& caption, const std::string& text, Buttons buttons, Icon icon,
             Answer preset) override;
  Answer ask_until(const std::function<bool()>& stopped, const std::string& caption, const std::string& text,
                   Buttons buttons, Icon icon, Answer preset) override;
  void beep() override;
  // Any thread: the box is opened on the GUI thread, without a parent window and not modal.
  void notify(const std::string& caption, const std::string& text, Icon icon) override;

  // Any thread.
  void abandon();
  bool abandoned() const { return abandoned_.load(); }
  // GUI thread: the boxes now up.
  int open_boxes() const;

 private:
  QMessageBox* make_box(const std::string& caption, const std::string& text, Buttons buttons, Icon icon,
                        Answer preset);
  Answer show(const std::string& caption, const std::string& text, Buttons buttons, Icon icon,
              Answer preset);
  QWidget* window_;
  std::atomic<bool> abandoned_{false};
  QList<QPointer<QMessageBox>> boxes_;  // GUI thread only
};

}  // namespace moxel
