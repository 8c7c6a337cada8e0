/*
 * Runs one node's boot console on the node thread and shows it in a dialog on the GUI thread. A
 * shared BootSession links the two. The dialog posts ConsoleJobs to the session's worker. RunJob
 * runs each job against the console, takes a ConsoleSnapshot, and queues it with an optional
 * follow-up step back to the dialog through Gui, so the GUI never touches the console itself. Busy
 * counts in the dialog disable controls while jobs run. RunBootConsole owns the console for the
 * node thread's whole run, checks the link between jobs, closes the console, and finally deletes
 * the dialog.
 */
#include "kestrel/ui/boot_dlg.h"

#include <algorithm>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTextOption>
#include <QVBoxLayout>

#include "kestrel/cncitf/daemon_probe.h"
#include "kestrel/boot/boot_thread.h"
#include "kestrel/console/transfers.h"
#include "kestrel/ui/about_dlg.h"
#include "kestrel/ui/boot_subdlgs.h"
#include "kestrel/ui/kestrel_app.h"
#include "kestrel/ui/location_dlg.h"

namespace kestrel {
namespace {

// Thrown from the interface's wait hook once the thread's stop is requested: it ends the job.
struct NodeStopped {};

// The module lines carry a tab before the block count; they are drawn with one tab stop at 16
// average characters (64 dialog units).
class TabStopDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Lets the style draw only the background and selection, by clearing the text, then draws the
  // text itself so the tab stop applies.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QString text = opt.text;
    opt.text.clear();
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : nullptr;
    if (style) style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    QTextOption text_option(Qt::AlignLeft | Qt::AlignVCenter);
    text_option.setTabStopDistance(opt.fontMetrics.averageCharWidth() * 16);
    text_option.setWrapMode(QTextOption::NoWrap);
    painter->save();
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(QRectF(opt.rect.adjusted(3, 0, -3, 0)), text, text_option);
    painter->restore();
  }
};

// The console's progress, queued to the dialog.
class QueuedView final : public IConsoleView {
 public:
  explicit QueuedView(BootSession& session) : session_(session) {}
  // Called on the node thread; each text is converted there and copied into a step queued to the
  // dialog.
  void SetLog(const std::string& text) override {
    const QString t = QString::fromStdString(text);
    session_.Gui([t](CBootDlg& d) { d.SetLog(t); });
  }
  void SetStatus(const std::string& text) override {
    const QString t = QString::fromStdString(text);
    session_.Gui([t](CBootDlg& d) { d.SetStatus(t); });
  }
  void SetProgressRange(int range) override {
    session_.Gui([range](CBootDlg& d) { d.SetProgressRange(range); });
  }
  void SetProgress(int position) override {
    session_.Gui([position](CBootDlg& d) { d.SetProgress(position); });
  }
  void SetPartProgress(const std::string& part, int done, int total) override {
    session_.Gui([p = QString::fromStdString(part), done, total](CBootDlg& d) { d.SetPartProgress(p, done, total); });
  }

 private:
  BootSession& session_;
};

// Compares in order by name, size and date, so a reordered list also counts as changed.
bool SameFiles(const std::vector<FileRow>& a, const std::vector<FileRow>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].size != b[i].size || a[i].date != b[i].date) return false;
  return true;
}

// Only the load and copy dialogs carry a progress bar; with any other child, or none, progress is
// dropped.
QProgressBar* ProgressOf(QDialog* child) {
  if (auto* load = qobject_cast<CLoadDlg*>(child)) return load->Progress();
  if (auto* copy = qobject_cast<CCopyDlg*>(child)) return copy->Progress();
  return nullptr;
}

}  // namespace

// Copies everything the dialog shows, so the GUI thread reads this copy and never the console that
// the node thread keeps changing.
ConsoleSnapshot TakeSnapshot(const CBootConsole& console) {
  ConsoleSnapshot s;
  s.boards = console.BoardLines();
  s.board = console.CurrentBoard();
  s.tab = console.Tab();
  s.buttons = console.Buttons();
  s.modules = console.ModuleLines();
  s.module = console.SelectedModule();
  s.files = console.Files();
  s.store = console.Store();
  return s;
}

// --- the node thread's side ---

void BootSession::Gui(GuiStep step) {
  // The step holds the session alive until it runs, and runs only when a dialog is set.
  QMetaObject::invokeMethod(
      gui,
      [self = shared_from_this(), step = std::move(step)] {
        if (self->dialog) step(*self->dialog);
      },
      Qt::QueuedConnection);
}

void BootSession::RunJob(const ConsoleJob& job, bool counted, QPointer<QWidget> busy, QPointer<QWidget> focus) {
  GuiStep next;
  try {
    // A NodeStopped ends the job quietly: no snapshot and no JobDone are queued, since the session
    // is stopping.
    next = job(*console, *ctx);
  } catch (const CItfErr& e) {
    Fatal(e);
    return;
  } catch (const NodeStopped&) {
    return;
  }
  ConsoleSnapshot snapshot = TakeSnapshot(*console);
  // Show, JobDone and the follow-up step run in one queued step, so controls are re-enabled
  // against the new buttons and the follow-up sees the updated dialog.
  Gui([snapshot = std::move(snapshot), next = std::move(next), counted, busy, focus](CBootDlg& d) {
    d.Show(snapshot);
    d.JobDone(counted, busy, focus);
    if (next) next(d);
  });
}

void BootSession::Fatal(const CItfErr& error) {
  // Only the first error is handled; later failures during the same shutdown are ignored.
  if (fatal) return;
  fatal = true;
  worker.Quit();  // no further job, no further link check
  // Raises the dialog so it is in front while HandleItfError reports the error.
  Gui([](CBootDlg& d) {
    d.raise();
    d.activateWindow();
  });
  HandleItfError(error, ctx->prompter, link_lost, DaemonProblem);
  Gui([](CBootDlg& d) { d.EndFatal(); });
}

uint16_t RunBootConsole(CBootThread& thread, const BootDialogHost& host) {
  auto session = std::make_shared<BootSession>();
  session->gui = host.gui;
  CStopRequest& stop = thread.Stop();
  // The interface's wait hook turns a stop request into NodeStopped, which unwinds any job or link
  // check in progress.
  CCncItf itf(thread.Client(), [&stop] {
    if (stop.IsSet()) throw NodeStopped{};
  });
  QueuedView view(*session);
  ConsoleContext ctx{itf, thread.Prompter(), view, BoardRecord{}, 1, StoreSettings{}, {}};
  BootSession* s = session.get();
  // Read through atomics in the session, because Act writes them on the GUI thread while jobs read
  // them here.
  ctx.service_mode = [s] { return s->service_mode.load(); };
  ConsoleOptions options;
  options.node = thread.Node();
  options.profile = thread.Services().profile;
  options.auto_list = [s] { return s->auto_list.load(); };
  CBootConsole console(ctx, options);
  session->console = &console;
  session->ctx = &ctx;
  session->link_went_down = [&stop] { return stop.LinkLost(); };
  session->link_lost = [link_lost = thread.Services().link_lost, node = thread.Node()] {
    if (link_lost) link_lost(node);
  };

  const QString title = QString::fromStdString(thread.Title());
  QMetaObject::invokeMethod(
      host.gui,
      [session, title, switches = host.switches, opened = host.opened] {
        auto* dlg = new CBootDlg(session, title, switches);
        session->dialog = dlg;
        if (opened) opened(dlg);
        dlg->show();
        // The first job starts the console; if Start does not return kConsoleResultOk, the dialog
        // ends as fatal.
        dlg->Act(dlg, nullptr, [](CBootConsole& c, ConsoleContext&) -> GuiStep {
          if (c.Start() == kConsoleResultOk) return {};
          return [](CBootDlg& d) { d.EndFatal(); };
        });
      },
      Qt::QueuedConnection);

  // Blocks until the worker is quit or the stop is set, running posted jobs and calling the link
  // check every link_check_ms.
  const bool ended = session->worker.Run(stop, host.link_check_ms, [&] {
    try {
      console.CheckLink();
    } catch (const CItfErr& e) {
      session->Fatal(e);
    } catch (const NodeStopped&) {
    }
  });

  // The monitor ended this boot sequence because the node's link went down (it may already be back
  // with a new handshake): the dialog ends as it does for a lost link, with result 3; the monitor
  // has told the program.
  if (stop.LinkLost()) session->Gui([](CBootDlg& d) { d.EndFatal(); });
  // Stays 0xFFFF unless the worker ended on its own and no stop was requested, in which case Close
  // gives the status.
  uint16_t status = 0xFFFF;
  if (ended && !stop.IsSet()) {
    try {
      status = console.Close();
    } catch (const NodeStopped&) {
    }
  }
  // console and ctx are locals about to go out of scope, but queued steps can still hold the
  // session, so the pointers are cleared first.
  session->console = nullptr;
  session->ctx = nullptr;
  session->link_went_down = nullptr;
  // Deleted on the GUI thread, which owns the widget.
  QMetaObject::invokeMethod(host.gui, [session] { delete session->dialog; }, Qt::QueuedConnection);
  return status;
}

// --- the dialog ---

CBootDlg::CBootDlg(std::shared_ptr<BootSession> session, const QString& title, Switches* switches, QWidget* parent)
    : QDialog(parent), session_(std::move(session)), switches_(switches) {
  setWindowTitle("Kestrel32 - " + title);
  boards_ = new QComboBox(this);
  auto* board_label = new QLabel("B&oard:", this);
  board_label->setBuddy(boards_);
  tabs_ = new QTabBar(this);
  tabs_->addTab("System Data");
  tabs_->addTab("SRAM");
  tabs_->addTab("File");
  modules_ = new QListWidget(this);
  modules_->setItemDelegate(new TabStopDelegate(modules_));
  files_ = MakeFileList(this);
  log_ = new QLabel(this);
  log_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  log_->setFrameShape(QFrame::StyledPanel);
  log_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  progress_text_ = new QLabel(this);
  part_progress_ = new QProgressBar(this);
  part_progress_->setFormat("%v/%m blocks");
  part_progress_->hide();
  for (size_t i = 0; i < actions_.size(); ++i) {
    actions_[i] = new QPushButton(this);
    connect(actions_[i], &QPushButton::clicked, this, [this, i] { OnAction(int(i)); });
  }
  settings_ = new QPushButton("S&ettings...", this);
  about_ = new QPushButton("&About...", this);
  close_ = new QPushButton("&Close", this);
  // Keeps Close from turning into the default button when it takes focus.
  close_->setAutoDefault(false);

  // Room for the file list's three columns.
  const QFontMetrics metrics(font());
  // Minimum width: four average characters plus the file list's columns; minimum height: 14 text
  // lines.
  int list_width = 4 * metrics.averageCharWidth();
  for (int column = 0; column < files_->columnCount(); ++column) list_width += files_->columnWidth(column);
  const int list_height = metrics.height() * 14;
  for (QWidget* w : std::initializer_list<QWidget*>{modules_, files_, log_}) {
    w->setMinimumSize(list_width, list_height);
    // The three share one place: none may widen the dialog by its own size hint (the file list's
    // columns did, and the dialog kept the width after the File tab).
    w->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  }

  auto* board_row = new QHBoxLayout;
  board_row->addWidget(board_label);
  board_row->addWidget(boards_, 1);
  auto* column = new QVBoxLayout;
  for (QPushButton* b : actions_) column->addWidget(b);
  column->addWidget(progress_text_);
  column->addWidget(part_progress_);
  column->addStretch(1);
  auto* area = new QHBoxLayout;
  area->addWidget(modules_, 1);
  area->addWidget(files_, 1);
  area->addWidget(log_, 1);
  area->addLayout(column);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(settings_);
  bottom->addWidget(about_);
  bottom->addStretch(1);
  bottom->addWidget(close_);
  // The tab bar sits on a pane that holds the list and the buttons, as a tab control encloses its
  // pages.
  auto* pane = new QFrame(this);
  pane->setObjectName("tab_pane");
  pane->setFrameShape(QFrame::StyledPanel);
  pane->setLayout(area);
  auto* tabbed = new QVBoxLayout;
  tabbed->setSpacing(0);
  tabbed->addWidget(tabs_);
  tabbed->addWidget(pane, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(board_row);
  layout->addLayout(tabbed, 1);
  layout->addLayout(bottom);
  // The System Data tab comes first, so only the module list starts out visible.
  files_->hide();
  log_->hide();

  connect(tabs_, &QTabBar::currentChanged, this, &CBootDlg::OnTab);
  connect(boards_, &QComboBox::currentIndexChanged, this, &CBootDlg::OnBoard);
  connect(modules_, &QListWidget::currentRowChanged, this, &CBootDlg::OnModuleRow);
  connect(settings_, &QPushButton::clicked, this, &CBootDlg::OnSettings);
  connect(about_, &QPushButton::clicked, this, &CBootDlg::OnAbout);
  connect(close_, &QPushButton::clicked, this, [this] { done(kConsoleResultOk); });
}

// Quitting the worker lets the node thread's Run return when the dialog goes away first.
CBootDlg::~CBootDlg() { session_->worker.Quit(); }

void CBootDlg::Act(QWidget* busy, QWidget* focus, ConsoleJob job) {
  // After the dialog has ended, new jobs are dropped.
  if (ended_) return;
  if (switches_) {
    session_->service_mode = switches_->service_mode;
    session_->auto_list = switches_->auto_list;
  }
  // Only jobs given a busy widget are counted; JobDone undoes exactly what this branch does.
  const bool counted = busy != nullptr;
  if (counted) {
    ++busy_;
    // The dialog itself keeps its log and progress readable: only its controls are disabled.
    if (busy == this) {
      ++frozen_;
      EnableControls();
    } else {
      busy->setEnabled(false);
    }
    busy->setCursor(Qt::WaitCursor);
  }
  auto s = session_;
  // The widgets travel as QPointers, so JobDone gets null for one deleted in the meantime, such as
  // a closed child dialog.
  s->worker.Post([s, job = std::move(job), counted, busy = QPointer<QWidget>(busy), focus = QPointer<QWidget>(focus)] {
    s->RunJob(job, counted, busy, focus);
  });
}

void CBootDlg::JobDone(bool counted, QWidget* busy, QWidget* focus) {
  if (!counted) return;
  --busy_;
  if (busy == this) {
    --frozen_;
    // The block progress is hidden when the last job that froze the dialog ends.
    if (frozen_ == 0 && part_shown_) {
      part_shown_ = false;
      part_progress_->hide();
      progress_text_->clear();
    }
    unsetCursor();
    EnableControls();
  } else if (busy) {
    busy->unsetCursor();
    busy->setEnabled(true);
  }
  // Focus goes back only to a widget that can take it.
  if (focus && focus->isVisible() && focus->isEnabled()) focus->setFocus();
}

void CBootDlg::Show(const ConsoleSnapshot& s) {
  // Blocks signals so that refilling the board list, tabs and modules does not fire OnBoard, OnTab
  // or OnModuleRow, each of which would post another job.
  const QSignalBlocker block_boards(boards_), block_tabs(tabs_), block_modules(modules_);
  // Lists are rebuilt only when their content changes, so an unchanged list keeps its scroll
  // position.
  if (!shown_once_ || s.boards != shown_.boards) {
    boards_->clear();
    for (const std::string& line : s.boards) boards_->addItem(QString::fromStdString(line));
  }
  boards_->setCurrentIndex(s.board);
  tabs_->setCurrentIndex(int(s.tab));
  if (!shown_once_ || s.modules != shown_.modules) {
    modules_->clear();
    for (const std::string& line : s.modules) modules_->addItem(QString::fromStdString(line));
  }
  modules_->setCurrentRow(s.module);
  // setCurrentRow(-1) can leave a selection highlighted; this clears it.
  if (s.module < 0) modules_->clearSelection();
  if (!shown_once_ || !SameFiles(s.files, shown_.files)) FillFileList(files_, s.files);

  // The old tab's list goes first: for a moment both would be shown side by side, and the dialog,
  // widened for the two, would keep that width.
  const std::pair<QWidget*, bool> lists[] = {{modules_, s.tab == ConsoleTab::system_data},
                                             {log_, s.tab == ConsoleTab::sram},
                                             {files_, s.tab == ConsoleTab::file}};
  for (const auto& [list, shown] : lists)
    if (!shown) list->hide();
  for (const auto& [list, shown] : lists)
    if (shown) list->show();
  for (size_t i = 0; i < actions_.size(); ++i) {
    actions_[i]->setText(QString::fromStdString(s.buttons[i].text));
    actions_[i]->setVisible(s.buttons[i].visible);
  }
  shown_ = s;
  shown_once_ = true;
  EnableControls();
}

void CBootDlg::EnableControls() {
  const bool free = frozen_ == 0;
  for (QWidget* w : std::initializer_list<QWidget*>{boards_, tabs_, modules_, files_, settings_, about_, close_})
    w->setEnabled(free);
  // An action needs both an unfrozen dialog and the snapshot's enabled flag.
  for (size_t i = 0; i < actions_.size(); ++i) actions_[i]->setEnabled(free && shown_.buttons[i].enabled);
}

void CBootDlg::EndFatal() {
  // Any child dialog is ended with the fatal result before the main dialog.
  if (child_) child_->done(kConsoleResultFatal);
  done(kConsoleResultFatal);
}

void CBootDlg::done(int result) {
  if (ended_) return;
  // A job is running: the dialog ends once it has (the node thread then closes the console).
  if (result != kConsoleResultFatal && busy_ > 0) return;
  ended_ = true;
  QDialog::done(result);
  session_->worker.Quit();
}

void CBootDlg::SetLog(const QString& text) { log_->setText(text); }

void CBootDlg::SetStatus(const QString& text) {
  if (auto* load = qobject_cast<CLoadDlg*>(child_.data())) {
    load->Status()->setText(text);
    return;
  }
  progress_text_->setText(text);
}

void CBootDlg::SetProgressRange(int range) {
  // A range of at least 1 keeps the bar from turning into Qt's 0-to-0 busy indicator.
  if (QProgressBar* bar = ProgressOf(child_)) bar->setRange(0, std::max(range, 1));
}

void CBootDlg::SetProgress(int position) {
  if (QProgressBar* bar = ProgressOf(child_)) bar->setValue(position);
}

void CBootDlg::SetPartProgress(const QString& part, int done, int total) {
  // Block progress is shown only while a job has frozen the whole dialog; done is clamped into
  // 0..total.
  if (frozen_ == 0 || total <= 0) return;
  part_shown_ = true;
  progress_text_->setText(part);
  part_progress_->setRange(0, total);
  part_progress_->setValue(std::clamp(done, 0, total));
  part_progress_->show();
}

void CBootDlg::OnTab(int index) {
  // Entering the SRAM tab clears the old log so stale text never shows for the new view.
  if (index == int(ConsoleTab::sram)) log_->clear();
  const auto tab = ConsoleTab(index);
  Act(this, tabs_, [tab](CBootConsole& c, ConsoleContext&) -> GuiStep {
    c.SetTab(tab);
    return {};
  });
}

void CBootDlg::OnBoard(int index) {
  if (shown_.tab == ConsoleTab::sram) log_->clear();
  Act(this, boards_, [index](CBootConsole& c, ConsoleContext&) -> GuiStep {
    c.SelectBoard(index);
    return {};
  });
}

void CBootDlg::OnModuleRow(int row) {
  // Not counted: changing the row disables nothing and moves no focus.
  Act(nullptr, nullptr, [row](CBootConsole& c, ConsoleContext&) -> GuiStep {
    c.SelectModule(row);
    return {};
  });
}

void CBootDlg::OnAction(int index) {
  // A console operation whose result the snapshot shows.
  auto call = [](auto operation) -> ConsoleJob {
    return [operation](CBootConsole& c, ConsoleContext&) -> GuiStep {
      (c.*operation)();
      return {};
    };
  };
  ConsoleJob job;
  // Chooses the job from the shown tab and the button's index; an index with no job for that tab
  // does nothing.
  switch (shown_.tab) {
    case ConsoleTab::system_data:
      if (index == 0)  // "&Load..."
        job = [](CBootConsole& c, ConsoleContext&) -> GuiStep {
          // The load dialog opens only when the card check passes.
          if (!c.CheckCardForLoad()) return {};
          return [](CBootDlg& d) { d.OpenLoad(); };
        };
      if (index == 1)  // "&Save"
        job = [](CBootConsole& c, ConsoleContext& ctx) -> GuiStep {
          const int selected = c.SelectedModule();
          // With no module selected, PrepareSave receives null.
          const ModuleRecord* module = selected >= 0 ? &c.Modules()[size_t(selected)] : nullptr;
          std::optional<SavePlan> plan = PrepareSave(ctx, module);
          if (!plan) return {};
          return [plan = *plan](CBootDlg& d) { d.OpenCopy(plan); };
        };
      if (index == 2)  // "C&heck"
        job = [](CBootConsole& c, ConsoleContext&) -> GuiStep {
          const QString text = QString::fromStdString(c.CheckText());
          return [text](CBootDlg& d) { d.OpenChild(new CTextDlg(text, &d)); };
        };
      if (index == 3) job = call(&CBootConsole::DeleteModule);
      if (index == 4) job = call(&CBootConsole::Initialize);
      break;
    case ConsoleTab::sram:
      if (index == 0 || index == 1)  // "&Backup", "&Restore"
        job = [index, s = session_](CBootConsole&, ConsoleContext& ctx) -> GuiStep {
          if (index == 1) {
            RestoreSram(ctx);
            return {};
          }
          // The lost link itself is handled as always (status window, dialog ended, whether the
          // interface or the monitor saw it first); that the backup failed with it is said by a
          // message that outlives the dialog.
          std::string failed;
          auto tell_failed = [&] {
            ctx.prompter.notify(kConsoleCaption,
                                "The SRAM backup failed: the link to the CNC went down (" + failed +
                                    ").\nBack the SRAM up again once the link is back.",
                                moxel::Icon::stop);
          };
          try {
            BackupSram(ctx, &failed);
          } catch (const CItfErr& e) {
            // The error is rethrown after the message, so RunJob still handles it as usual.
            if (e.code() == 1) tell_failed();
            throw;
          } catch (const NodeStopped&) {
            // A stop caused by the monitor seeing the link go down reports the failed backup the
            // same way.
            if (s->link_went_down && s->link_went_down()) tell_failed();
            throw;
          }
          return {};
        };
      break;
    case ConsoleTab::file:
      if (index == 0) {  // "&Delete"
        std::vector<std::string> names;
        // Names are collected here on the GUI thread; the job gets only its own copy.
        for (const QString& name : SelectedNames(files_)) names.push_back(name.toStdString());
        job = [names](CBootConsole& c, ConsoleContext&) -> GuiStep {
          c.DeleteFiles(names);
          return {};
        };
      }
      if (index == 1) job = call(&CBootConsole::FormatCard);
      if (index == 2) job = call(&CBootConsole::ListFiles);  // "&Refresh"
      break;
  }
  if (job) Act(this, actions_[index], std::move(job));
}

void CBootDlg::OpenChild(QDialog* child) {
  // child_ names only the latest child, and is cleared only if that same child finishes.
  child_ = child;
  connect(child, &QDialog::finished, this, [this, child] {
    if (child_ == child) child_ = nullptr;
    child->deleteLater();
  });
  child->open();  // modal to this dialog only: other nodes' dialogs go on working
}

void CBootDlg::OpenLoad() {
  auto* dlg = new CLoadDlg(this);
  QPointer<CLoadDlg> p(dlg);
  // Relists the card on the node thread, then fills the load dialog's list if the dialog is still
  // open.
  auto list = [p](CBootConsole& c, ConsoleContext&) -> GuiStep {
    c.ListFiles();
    return [p, rows = c.Files()](CBootDlg&) {
      if (p) FillFileList(p->List(), rows);
    };
  };
  connect(dlg, &CLoadDlg::refreshRequested, this, [this, dlg, list] { Act(dlg, dlg->RefreshButton(), list); });
  connect(dlg, &CLoadDlg::loadRequested, this, [this, dlg, p](const QStringList& names) {
    std::vector<std::string> files;
    for (const QString& name : names) files.push_back(name.toStdString());
    auto s = session_;
    // Each file is loaded and its module list refreshed separately, and a snapshot is queued after
    // each one, so the dialog updates and deselects names while the rest still load.
    Act(dlg, dlg->LoadButton(), [s, p, files](CBootConsole& c, ConsoleContext& ctx) -> GuiStep {
      for (const std::string& file : files) {
        LoadModuleFiles(ctx, {file});
        c.ListModules();
        s->Gui([snapshot = TakeSnapshot(c), p, name = QString::fromStdString(file)](CBootDlg& d) {
          d.Show(snapshot);
          if (p) p->Deselect(name);
        });
      }
      return {};
    });
  });
  OpenChild(dlg);
  // The first listing runs at once, with the load dialog's list disabled until it arrives.
  Act(dlg, dlg->List(), list);
}

void CBootDlg::OpenCopy(const SavePlan& plan) {
  auto* dlg = new CCopyDlg(QString::fromStdString(plan.source), QString::fromStdString(plan.target), this);
  QPointer<CCopyDlg> p(dlg);
  connect(dlg, &CCopyDlg::copyRequested, this, [this, dlg, p, plan] {
    Act(dlg, dlg->OkButton(), [p, plan](CBootConsole&, ConsoleContext& ctx) -> GuiStep {
      SaveModule(ctx, plan);
      // Whatever the outcome, the copy dialog then ends.
      return [p](CBootDlg&) {
        if (p) p->accept();
      };
    });
  });
  OpenChild(dlg);
}

void CBootDlg::OnSettings() {
  auto* dlg = new CLocationDlg(this);
  // Choice 1 means "not on the card": mcard 0 opens with choice 1, and accepting choice 1 gives
  // on_card false.
  dlg->SetData(shown_.store.mcard == 0 ? 1 : 0, QString::fromStdString(shown_.store.folder));
  connect(dlg, &QDialog::accepted, this, [this, dlg] {
    const bool on_card = dlg->Choice() != 1;
    const std::string folder = dlg->Folder().toStdString();
    Act(this, settings_, [on_card, folder](CBootConsole& c, ConsoleContext&) -> GuiStep {
      c.ApplyLocation(on_card, folder);
      return {};
    });
  });
  OpenChild(dlg);
}

void CBootDlg::OnAbout() {
  // Without a Switches object, the about box is not offered.
  if (!switches_) return;
  OpenChild(new CAboutDlg(*switches_, this));
}

}  // namespace kestrel
