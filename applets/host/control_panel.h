#pragma once
// The control panel window: every applet of the applet folder's libraries as an entry with its
// name (its description as the entry's tip); a double click (or Enter) on an entry runs that
// applet, with the window as its dialog's parent. The libraries stay loaded while the window is
// open and are stopped and unloaded with it. A library that cannot be loaded or started is named,
// with the reason, below the list.
#include <QLabel>
#include <QListWidget>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <vector>

#include "applets/host/applet_library.h"

namespace moxel {

class ControlPanel : public QWidget {
  Q_OBJECT
 public:
  explicit ControlPanel(const std::filesystem::path& applet_dir, QWidget* parent = nullptr);
  ~ControlPanel() override;

  QListWidget* Applets() { return applets_; }
  QLabel* Problems() { return problems_; }

 private:
  void Run(QListWidgetItem* item);

  std::vector<std::unique_ptr<AppletLibrary>> libraries_;
  QListWidget* applets_;
  QLabel* problems_;
};

}  // namespace moxel
