/*
 * Builds the control panel window. The constructor lists the applet folder, loads and starts each
 * library, adds one list entry per applet, and keeps every started library in libraries_. Each
 * entry stores the index of its library and of its applet, and Run uses them to send CPL_DBLCLK
 * when an entry is activated. Problems with the folder or a library are collected into the label,
 * which is shown only when there are any.
 */
#include "applets/host/control_panel.h"

#include <QStringList>
#include <QVBoxLayout>
#include <system_error>

namespace fs = std::filesystem;

namespace moxel {
namespace {
// Where an entry's applet is: the library's place in libraries_ and the applet's index in it.
constexpr int kLibraryRole = Qt::UserRole;
// The library index is the library's place in libraries_, not in the list of files.
constexpr int kAppletRole = Qt::UserRole + 1;
}  // namespace

ControlPanel::ControlPanel(const fs::path& applet_dir, QWidget* parent)
    : QWidget(parent), applets_(new QListWidget(this)), problems_(new QLabel(this)) {
  setWindowTitle("MOXEL Control Panel");
  applets_->setViewMode(QListView::IconMode);
  applets_->setResizeMode(QListView::Adjust);
  applets_->setWordWrap(true);
  applets_->setGridSize(QSize(140, 80));
  problems_->setWordWrap(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(applets_);
  layout->addWidget(problems_);
  resize(480, 320);

  QStringList problems;
  std::error_code ec;
  const std::vector<fs::path> files = applet_files(applet_dir, ec);
  // A folder that cannot be read is reported, and whatever applet_files returned before the error
  // is still used.
  if (ec) problems << QString::fromStdString(applet_dir.string() + ": " + ec.message());
  const QIcon icon = QIcon::fromTheme("preferences-system");
  for (const fs::path& file : files) {
    auto library = std::make_unique<AppletLibrary>(file);
    // A library that fails to start is reported and dropped at continue, so it is unloaded at once
    // and never takes a place in libraries_.
    if (!library->start(this)) {
      problems << QString::fromStdString(file.filename().string() + ": " + library->error());
      continue;
    }
    for (int32_t i = 0; i < library->count(); ++i) {
      const NEWCPLINFO info = library->inquire(i);
      auto* item = new QListWidgetItem(icon, QString::fromUtf8(info.szName), applets_);
      item->setToolTip(QString::fromUtf8(info.szInfo));
      // The size before push_back is the index the library will have once it is added below.
      item->setData(kLibraryRole, int(libraries_.size()));
      item->setData(kAppletRole, int(i));
    }
    libraries_.push_back(std::move(library));
  }
  // An empty list is reported only when the folder was read; a folder error has already said why
  // nothing is shown.
  if (!ec && files.empty()) problems << QString::fromStdString("No applets in " + applet_dir.string());
  problems_->setText(problems.join('\n'));
  problems_->setVisible(!problems.isEmpty());
  // itemActivated fires on activation (for example Enter, or a double click), not on selection, so
  // a single click runs nothing.
  connect(applets_, &QListWidget::itemActivated, this, &ControlPanel::Run);
}

ControlPanel::~ControlPanel() = default;

void ControlPanel::Run(QListWidgetItem* item) {
  // at() throws if an entry carries an index outside libraries_ instead of reading past the end.
  libraries_.at(size_t(item->data(kLibraryRole).toInt()))->run(item->data(kAppletRole).toInt());
}

}  // namespace moxel
