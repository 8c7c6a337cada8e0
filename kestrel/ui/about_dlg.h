#pragma once
// The about box: the program's icon, program name, "Version " and the system's version (as
// --version says it, e.g. "Version 0.1.0"), and the "&Service"
// button that switches service mode over at once (the "Service mode" label shows while it is on).
#include <QDialog>
#include <QLabel>
#include <QPushButton>

namespace kestrel {

struct Switches;

class CAboutDlg : public QDialog {
  Q_OBJECT
 public:
  // The system's version (from the build).
  static QString VersionText();

  CAboutDlg(Switches& switches, QWidget* parent = nullptr);
  QLabel* Version() { return version_; }
  QLabel* ServiceLabel() { return service_label_; }
  QPushButton* ServiceButton() { return service_; }
  QLabel* IconLabel() { return icon_; }

 private:
  Switches& switches_;
  QLabel* icon_;
  QLabel* version_;
  QLabel* service_label_;
  QPushButton* service_;
};

}  // namespace kestrel
