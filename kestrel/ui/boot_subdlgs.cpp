/*
 * Builds the file list used by the boot dialog's sub-dialogs and three of those sub-dialogs: a
 * load dialog, a copy dialog and a read-only text viewer. MakeFileList makes a three-column list
 * of name, size and date, wide enough that no column is cut. FillFileList refills it from the
 * console's rows and keeps the selection by name. SelectedNames reads that selection back. The
 * load and copy dialogs do no work themselves: they only emit loadRequested, refreshRequested or
 * copyRequested, and each progress bar starts empty on a 0 to 1 range until its owner sets a real
 * one.
 */
#include "kestrel/ui/boot_subdlgs.h"

#include <QStyle>
#include <algorithm>

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSet>
#include <QVBoxLayout>

namespace kestrel {

QTreeWidget* MakeFileList(QWidget* parent) {
  auto* list = new QTreeWidget(parent);
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setColumnCount(3);
  list->setHeaderLabels({"Name", "Size", "Date"});
  list->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
  // Wide enough for a 14-character name, a 7-character size and a 16-character date.
  const QFontMetrics metrics(list->font());
  const char* widths[] = {"12345678901234", "1234567", "1234567890123456"};
  int total = 0;
  for (int column = 0; column < 3; ++column) {
    // Each column gets its sample text's width plus two average characters of padding; total adds
    // up the widths actually set, and the minimum width below uses it.
    list->setColumnWidth(column, metrics.horizontalAdvance(widths[column]) + metrics.averageCharWidth() * 2);
    total += list->columnWidth(column);
  }
  // And the list as wide as its columns, with its frame and a scroll bar, so no column is cut.
  list->setMinimumWidth(total + 2 * list->frameWidth() +
                        list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list) + 2);
  return list;
}

void FillFileList(QTreeWidget* list, const std::vector<FileRow>& rows) {
  // The selection is read by name before clear(), because clear deletes the items; a new row whose
  // name was selected before is selected again, so a refresh keeps the user's choice while the
  // names stay the same, and rows sharing a selected name are all selected.
  const QStringList before = SelectedNames(list);
  const QSet<QString> selected(before.begin(), before.end());
  list->clear();
  for (const FileRow& row : rows) {
    auto* item = new QTreeWidgetItem(list, {QString::fromStdString(row.name), QString::fromStdString(row.size),
                                            QString::fromStdString(row.date)});
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    item->setSelected(selected.contains(item->text(0)));
  }
  // A text wider than its column's room (another font, another date form) widens the column.
  for (int column = 0; column < list->columnCount(); ++column)
    list->setColumnWidth(column, std::max(list->columnWidth(column), static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column)));
}

// FillFileList adds only top-level items, so these are all the rows; the names come back in list
// order, and the list is empty when nothing is selected.
QStringList SelectedNames(const QTreeWidget* list) {
  QStringList names;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    if (list->topLevelItem(i)->isSelected()) names << list->topLevelItem(i)->text(0);
  return names;
}

CLoadDlg::CLoadDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Kestrel32");
  list_ = MakeFileList(this);
  load_ = new QPushButton("&Load", this);
  close_ = new QPushButton("&Close", this);
  refresh_ = new QPushButton("&Refresh", this);
  status_ = new QLabel(this);
  progress_ = new QProgressBar(this);
  progress_->setTextVisible(false);
  // A range of 0 to 1 at value 0 shows an empty bar until the owner sets the real range.
  progress_->setRange(0, 1);
  progress_->setValue(0);
  load_->setDefault(true);
  // The names are read when Load is clicked; with nothing selected the signal still fires,
  // carrying an empty list.
  connect(load_, &QPushButton::clicked, this, [this] { emit loadRequested(SelectedNames(list_)); });
  connect(refresh_, &QPushButton::clicked, this, &CLoadDlg::refreshRequested);
  connect(close_, &QPushButton::clicked, this, &QDialog::reject);

  auto* buttons = new QVBoxLayout;
  buttons->addWidget(load_);
  buttons->addWidget(close_);
  buttons->addWidget(refresh_);
  buttons->addStretch(1);
  auto* top = new QHBoxLayout;
  top->addWidget(list_, 1);
  top->addLayout(buttons);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top, 1);
  layout->addWidget(status_);
  layout->addWidget(progress_);
}

// Every row whose name matches exactly is deselected, so duplicate names are all cleared; a name
// that matches no row changes nothing.
void CLoadDlg::Deselect(const QString& name) {
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    if (list_->topLevelItem(i)->text(0) == name) list_->topLevelItem(i)->setSelected(false);
}

CCopyDlg::CCopyDlg(const QString& from, const QString& to, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Kestrel32");
  from_ = new QLabel(from, this);
  to_ = new QLabel(to, this);
  progress_ = new QProgressBar(this);
  progress_->setTextVisible(false);
  progress_->setRange(0, 1);
  progress_->setValue(0);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = box->button(QDialogButtonBox::Ok);
  cancel_ = box->button(QDialogButtonBox::Cancel);
  // OK is not connected to accept, so the dialog stays open after copyRequested and can show the
  // copy's progress until its owner closes it; only Cancel rejects.
  connect(box, &QDialogButtonBox::accepted, this, &CCopyDlg::copyRequested);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel("From:", this), 0, 0);
  grid->addWidget(from_, 0, 1);
  grid->addWidget(new QLabel("To:", this), 1, 0);
  grid->addWidget(to_, 1, 1);
  grid->setColumnStretch(1, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(progress_);
  layout->addWidget(box);
}

CTextDlg::CTextDlg(const QString& text, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Kestrel32");
  edit_ = new QPlainTextEdit(this);
  edit_->setReadOnly(true);
  // The TypeWriter hint lets Qt pick any fixed-pitch font when no font is named Monospace.
  QFont fixed("Monospace");
  fixed.setStyleHint(QFont::TypeWriter);
  edit_->setFont(fixed);
  QString shown = text;
  // CR LF pairs become a single newline, so each line break is one newline in the viewer.
  shown.replace("\r\n", "\n");
  edit_->setPlainText(shown);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(edit_, 1);
  layout->addWidget(box);
  resize(480, 320);
}

}  // namespace kestrel
