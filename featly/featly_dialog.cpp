/*
 * Implements the window over a Session and keeps the controls in step with what the session holds.
 * The constructor builds the controls, connects each combo box's activation and the Setting button
 * to a handler, and fills every list from the session. Each handler passes its session call to
 * off_gui, which runs it on a worker thread while a local event loop keeps the window painting.
 * The handler then refills, reverts or closes according to the outcome. Filling cascades from
 * nodes to paths to numbers to the shown value, and show_value hands the parameter's kind to
 * InputEdit, whose key filter depends on it.
 */
#include "featly/featly_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QSignalBlocker>
#include <QEventLoop>
#include <QTimer>
#include <exception>
#include <optional>
#include <thread>

#include "platform/prompter.h"

namespace featly {

InputEdit::InputEdit(QWidget* parent) : QLineEdit(parent) {
  // Eight characters is the width of a bit input, one digit for each of bits 7 to 0.
  setMaxLength(8);
  // Pasting would bring in characters the edit does not take.
  setContextMenuPolicy(Qt::NoContextMenu);
  // textEdited is sent only for the user's own edits, not for setText or clear, so changed_
  // records typing alone.
  connect(this, &QLineEdit::textEdited, this, [this] { changed_ = true; });
}

void InputEdit::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    setText(remembered_);
    selectAll();
    event->accept();  // Esc restores the text; it does not close the window
    return;
  }
  if (event->matches(QKeySequence::Paste)) {
    moxel::prompter().beep();
    event->accept();
    return;
  }
  const QString text = event->text();
  // Only single printable characters are filtered; Backspace, arrows, Delete and other keys that
  // carry no such text go on to QLineEdit unchecked.
  if (event->key() != Qt::Key_Backspace && text.size() == 1 && text[0].unicode() >= 0x20) {
    const char16_t c = text[0].unicode();
    // Anything above 0x7F is refused before the narrowing to char; otherwise U+0131 would arrive
    // as 0x31, the digit '1'.
    if (c > 0x7F || !input_accepts(kind_, char(c))) {
      moxel::prompter().beep();  // a refused key is answered as everywhere else
      event->accept();
      return;
    }
  }
  QLineEdit::keyPressEvent(event);
}

void InputEdit::focusInEvent(QFocusEvent* event) {
  QLineEdit::focusInEvent(event);
  // After a mouse click the click itself places the cursor: select once the event is done.
  QTimer::singleShot(0, this, [this] { selectAll(); });
}

void InputEdit::focusOutEvent(QFocusEvent* event) {
  // The remembered text changes only when the user typed since gaining focus, so Esc brings back
  // the text last left behind, not the text in place at focus.
  if (changed_) remembered_ = text();
  changed_ = false;
  QLineEdit::focusOutEvent(event);
}

FeatlyDialog::FeatlyDialog(Session& session, QWidget* parent)
    : QDialog(parent), session_(session) {
  setWindowTitle(kCaption);
  node_ = new QComboBox(this);
  path_ = new QComboBox(this);
  number_ = new QComboBox(this);
  value_ = new QLabel(this);
  value_->setTextFormat(Qt::PlainText);
  value_->setFont(QFont("monospace"));
  input_ = new InputEdit(this);
  setting_ = new QPushButton("Setting", this);
  close_ = new QPushButton("Close", this);
  // Enter in the input must not write or close: neither button is a default button.
  setting_->setAutoDefault(false);
  close_->setAutoDefault(false);

  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("Node:", this), 0, 0);
  grid->addWidget(node_, 0, 1);
  grid->addWidget(new QLabel("Path:", this), 1, 0);
  grid->addWidget(path_, 1, 1);
  grid->addWidget(new QLabel("No:", this), 2, 0);
  grid->addWidget(number_, 2, 1);
  grid->addWidget(new QLabel("Current Value:", this), 3, 0);
  grid->addWidget(value_, 3, 1);
  grid->addWidget(new QLabel("Input Value:", this), 4, 0);
  grid->addWidget(input_, 4, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(setting_);
  buttons->addWidget(close_);
  auto* top = new QVBoxLayout(this);
  top->addLayout(grid);
  top->addLayout(buttons);
  top->setSizeConstraint(QLayout::SetFixedSize);

  connect(node_, &QComboBox::activated, this, &FeatlyDialog::node_chosen);
  connect(path_, &QComboBox::activated, this, &FeatlyDialog::path_chosen);
  connect(number_, &QComboBox::activated, this, &FeatlyDialog::number_chosen);
  connect(setting_, &QPushButton::clicked, this, &FeatlyDialog::setting_clicked);
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);
  // The session must already have started, since the lists are filled from its nodes, paths and
  // parameters here.
  fill_all();
}

template <typename Call>
auto FeatlyDialog::off_gui(Call call) -> decltype(call()) {
  using Result = decltype(call());
  // While calling_ is set, done() refuses to close, so the locals the worker uses by reference
  // outlive it.
  calling_ = true;
  // The controls, not the window: a box the call asks for is a child of this window and must stay
  // usable.
  const QList<QWidget*> controls = {node_, path_, number_, input_, setting_, close_};
  for (QWidget* w : controls) w->setEnabled(false);
  setCursor(Qt::WaitCursor);
  QEventLoop loop;
  std::optional<Result> result;
  std::exception_ptr failure;
  // The result goes into an optional because Result need not be default-constructible; an
  // exception is captured and rethrown later on the GUI thread instead of escaping the worker.
  std::thread worker([&] {
    try {
      result.emplace(call());
    } catch (...) {
      failure = std::current_exception();
    }
    // Queued, so the quit waits in the event queue even when the worker ends before loop.exec()
    // starts, and the loop still returns.
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  unsetCursor();
  for (QWidget* w : controls) w->setEnabled(true);
  calling_ = false;
  // The rethrow comes after the controls are re-enabled, so a throwing call does not leave the
  // window disabled.
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void FeatlyDialog::select(QComboBox* box, int index) {
  // Signals are blocked so putting the old selection back sends no notification of its own.
  QSignalBlocker block(box);
  box->setCurrentIndex(index);
}

void FeatlyDialog::fill_all() {
  QSignalBlocker block(node_);
  node_->clear();
  for (const auto& node : session_.nodes())
    node_->addItem(QString::fromStdString(node_label(node.node_no)));
  // After the list is cleared, the session's index decides the selection rather than the first
  // item Qt would pick.
  node_->setCurrentIndex(int(session_.node_index()));
  fill_paths_and_numbers();
}

void FeatlyDialog::fill_paths_and_numbers() {
  QSignalBlocker block(path_);
  path_->clear();
  for (int path : session_.paths()) path_->addItem(QString::fromStdString(path_label(path)));
  path_->setCurrentIndex(int(session_.path_index()));
  fill_numbers();
}

void FeatlyDialog::fill_numbers() {
  QSignalBlocker block(number_);
  number_->clear();
  for (const auto& entry : session_.params()) number_->addItem(QString::number(entry.number));
  number_->setCurrentIndex(int(session_.param_index()));
  show_value();
}

void FeatlyDialog::show_value() {
  value_->setText(QString::fromStdString(session_.current_value()));
  input_->set_kind(session_.kind());
}

void InputEdit::set_kind(Kind kind) {
  kind_ = kind;
  // Text typed for a parameter of the other kind does not stay for this one.
  auto fits = [kind](const QString& text) {
    if (kind == Kind::bit && text.size() > 8) return false;
    for (const QChar c : text)
      if (c.unicode() > 0x7F || !input_accepts(kind, char(c.unicode()))) return false;
    return true;
  };
  // The remembered text is checked too, so Esc cannot bring back text the new kind refuses.
  if (!fits(text())) clear();
  if (!fits(remembered_)) remembered_.clear();
}

void FeatlyDialog::node_chosen(int index) {
  // A new node means new paths and parameters; refilled means the node list itself started over,
  // so every list is rebuilt; reverted puts the box back on the session's node.
  switch (off_gui([this, index] { return session_.select_node(size_t(index)); })) {
    case Session::Outcome::done:
      fill_paths_and_numbers();
      break;
    case Session::Outcome::refilled:
      fill_all();
      break;
    case Session::Outcome::reverted:
      select(node_, int(session_.node_index()));
      break;
    case Session::Outcome::ended:
      reject();
      break;
  }
}

void FeatlyDialog::path_chosen(int index) {
  // Here refilled is handled like done: only the number list and the value are rebuilt, while the
  // node and path boxes stay as they are.
  switch (off_gui([this, index] { return session_.select_path(size_t(index)); })) {
    case Session::Outcome::done:
    case Session::Outcome::refilled:
      fill_numbers();
      break;
    case Session::Outcome::reverted:
      select(path_, int(session_.path_index()));
      break;
    case Session::Outcome::ended:
      reject();
      break;
  }
}

void FeatlyDialog::number_chosen(int index) {
  // Any outcome other than done puts the box back on the session's parameter.
  if (off_gui([this, index] { return session_.select_param(size_t(index)); }) == Session::Outcome::done)
    show_value();
  else
    select(number_, int(session_.param_index()));
}

void FeatlyDialog::setting_clicked() {
  // The text is read on the GUI thread before the call; the lambda captures it by reference, which
  // holds because off_gui joins the worker before returning.
  const std::string text = input_->text().toStdString();
  switch (off_gui([this, &text] { return session_.setting(text); })) {
    case Session::SetResult::nothing:
    case Session::SetResult::failed:
      break;
    case Session::SetResult::written:
      value_->setText(QString::fromStdString(session_.current_value()));
      input_->clear();
      break;
    case Session::SetResult::invalid:
      // Setting the focus makes focusInEvent select the whole field; a failed write keeps the
      // input, with the report left to the session.
      input_->clear();
      input_->setFocus();
      break;
  }
}

void FeatlyDialog::done(int result) {
  // A close that comes from a handler's ended outcome arrives after off_gui has returned, so it is
  // not dropped here.
  if (calling_) return;  // the window closes once the call under way has ended
  if (!ended_) {
    // ended_ makes session.end() run at most once, even if done() is called again; it goes through
    // off_gui because it makes library calls and may show the power-cycle message.
    ended_ = true;
    off_gui([this] {
      session_.end();
      return true;
    });
  }
  QDialog::done(result);
}

}  // namespace featly
