/*
 * Builds the about box around a Switches object that the caller owns. The Service button flips
 * that object's service_mode at once and shows or hides the label to match, so the change outlives
 * the dialog. The accessors expose the widgets.
 */
#include "kestrel/ui/about_dlg.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "kestrel/ui/kestrel_app.h"
#include "kestrel/ui/program_icon.h"
#include "platform/program_info.h"

namespace kestrel {

// The version every program of the system answers to --version.
QString CAboutDlg::VersionText() { return QString("Version ") + moxel::version(); }

CAboutDlg::CAboutDlg(Switches& switches, QWidget* parent) : QDialog(parent), switches_(switches) {
  setWindowTitle("About Kestrel32");
  QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  // Falls back to "kestrel32" when Qt cannot give the executable's path.
  if (program.isEmpty()) program = "kestrel32";
  version_ = new QLabel(VersionText(), this);
  service_label_ = new QLabel("Service mode", this);
  service_label_->setVisible(switches_.service_mode);
  service_ = new QPushButton("&Service", this);
  connect(service_, &QPushButton::clicked, this, [this] {
    // Writes straight into the caller's Switches; the boot dialog copies this flag into its
    // session at each later Act.
    switches_.service_mode = !switches_.service_mode;
    service_label_->setVisible(switches_.service_mode);
  });
  auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(ok, &QDialogButtonBox::accepted, this, &QDialog::accept);

  setWindowIcon(ProgramIcon());
  icon_ = new QLabel(this);
  icon_->setPixmap(ProgramIcon().pixmap(32, 32));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(icon_);
  layout->addWidget(new QLabel(program, this));
  layout->addWidget(version_);
  auto* service_row = new QHBoxLayout;
  service_row->addWidget(service_);
  service_row->addWidget(service_label_);
  layout->addLayout(service_row);
  layout->addWidget(ok);
}

}  // namespace kestrel
