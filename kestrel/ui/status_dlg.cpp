/*
 * Lists every node with its name, link state and a status word, refreshed every 500 ms. The dialog
 * adds itself to the shared open-window count while it exists and stores the PopUpStatus check box
 * in the profile when it is destroyed. Settings and About open modal child dialogs; About stays
 * greyed without switches.
 */
#include "kestrel/ui/status_dlg.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "cnccontract/shared_memory.h"
#include "kestrel/ui/about_dlg.h"
#include "kestrel/ui/settings_sheet.h"

namespace kestrel {

CStatusDlg::CStatusDlg(const CKestrelProfile& profile, std::atomic<int>* open_windows, Switches* switches,
                       QWidget* parent)
    : QDialog(parent), profile_(profile), open_windows_(open_windows) {
  // The count is raised here and lowered in the destructor, so it covers the dialog's whole
  // lifetime.
  if (open_windows_) ++*open_windows_;
  setWindowTitle("Kestrel32");
  list_ = new QTreeWidget(this);
  list_->setRootIsDecorated(false);
  list_->setColumnCount(4);
  list_->setHeaderLabels({"Node", "Name", "Bus", "Status"});
  list_->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
  const QFontMetrics metrics(font());
  // Node, Bus and Status are sized to their header text plus two spaces, and Name takes the rest.
  for (int column : {0, 2, 3})
    list_->setColumnWidth(column, metrics.horizontalAdvance(list_->headerItem()->text(column) + "  "));
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionResizeMode(1, QHeaderView::Stretch);

  for (int node = 0; node < client_.GetNodeCount(); ++node) {
    auto* row = new QTreeWidgetItem(list_, {QString::number(node), "", "", ""});
    row->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    // Rows exist for every node, but only present nodes get a name.
    if (client_.SelectNode(node) && client_.IsNodePresent(node))
      row->setText(1, QString::fromStdString(client_.GetNodeName()));
  }

  popup_ = new QCheckBox("&Pop up this window on communication error", this);
  popup_->setChecked(profile_.GetInt(CKestrelProfile::kProgramSection, "PopUpStatus", 1) != 0);
  auto* close = new QPushButton("&Close", this);
  auto* settings = new QPushButton("&Settings...", this);
  auto* about = new QPushButton("&About...", this);
  settings->setObjectName("settings");
  about->setObjectName("about");
  connect(settings, &QPushButton::clicked, this, [this] {
    CMyPropertySheet(profile_, CMyPropertySheet::DriverSlots(), this).exec();
  });
  about->setEnabled(switches != nullptr);
  connect(about, &QPushButton::clicked, this, [this, switches] { CAboutDlg(*switches, this).exec(); });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(close);
  buttons->addWidget(settings);
  buttons->addWidget(about);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  layout->addWidget(popup_);
  layout->addLayout(buttons);

  connect(&timer_, &QTimer::timeout, this, &CStatusDlg::Refresh);
  timer_.start(500);
}

CStatusDlg::~CStatusDlg() {
  timer_.stop();
  profile_.SetInt(CKestrelProfile::kProgramSection, "PopUpStatus", popup_->isChecked() ? 1 : 0);
  if (open_windows_) --*open_windows_;
}

void CStatusDlg::Refresh() {
  for (int node = 0; node < list_->topLevelItemCount(); ++node) {
    // An absent node keeps the texts it last had.
    if (!client_.IsNodePresent(node) || !client_.SelectNode(node)) continue;
    const uint32_t area = contract::area_base(client_.GetCncType());
    int link = client_.IsLinkUp();
    QString status = "----";
    if (link && client_.IsCncReady()) {
      // The word at the CNC type's area base is shown as four uppercase hex digits, so 0x1a
      // becomes "001A"; it is read only while the link is up and the CNC is ready, else "----" is
      // shown.
      status = QString("%1").arg(client_.ShmReadWord(area), 4, 16, QChar('0')).toUpper();
      // The link is read again after the word, so the Bus column shows whether the link survived
      // the read.
      link = client_.IsLinkUp();
    }
    QTreeWidgetItem* row = list_->topLevelItem(node);
    row->setText(2, QString::number(link));
    row->setText(3, status);
  }
}

}  // namespace kestrel
