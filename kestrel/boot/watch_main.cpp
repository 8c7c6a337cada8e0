// kestrel-watch: prints one line per node link broadcast of kestrel32 on the session bus,
// "node N link-down" or "node N started", for programs that follow the nodes and for tests. A
// broadcast that kestrel32 did not send (another program of the session) is said on standard error
// and not printed.
//   kestrel-watch [--exit-after COUNT]
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QTimer>
#include <cstdio>
#include <string>

#include "platform/command_line.h"
#include "kestrel/boot/broadcast.h"

namespace {

class Watcher : public QObject, protected QDBusContext {
  Q_OBJECT
 public:
  explicit Watcher(unsigned long limit) : limit_(limit) {}

 public slots:
  void Communication(uint wparam, int node) {
    // Only kestrel32's broadcasts count; another program of the session could send the same signal.
    std::string why;
    if (!kestrel::SenderIsKestrel32(message().service(), &why)) {
      std::fprintf(stderr, "kestrel-watch: ignored a broadcast (node %d) from %s: %s\n", node,
                   message().service().toStdString().c_str(), why.c_str());
      return;
    }
    const char* what = wparam == 0 ? "link-down" : wparam == 1 ? "started" : nullptr;
    if (what) std::printf("node %d %s\n", node, what);
    else std::printf("node %d message %u\n", node, wparam);
    std::fflush(stdout);
    if (limit_ > 0 && ++seen_ >= limit_) QCoreApplication::exit(0);
  }

 private:
  unsigned long limit_;
  unsigned long seen_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  moxel::CommandLine options("kestrel-watch",
                             "kestrel-watch: prints kestrel32's node broadcasts on the session bus, one a line.",
                             "Manual page: kestrel-watch(1).");
  unsigned long limit = 0;
  options.app()
      .add_option("--exit-after", limit, "end after COUNT broadcasts (default, and 0: run until stopped)")
      ->type_name("COUNT")
      ->transform(moxel::whole_number(0, 1000000000));
  if (const auto status = options.parse(argc, argv)) return *status;
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "kestrel-watch: no session bus\n");
    return 1;
  }
  Watcher watcher(limit);
  // Only signals from the owner of kestrel32's bus name reach the slot, which checks its program.
  if (!bus.connect(kestrel::CDBusBroadcaster::kSenderName, kestrel::CDBusBroadcaster::kPath, kestrel::CDBusBroadcaster::kInterface,
                   kestrel::CDBusBroadcaster::kMember, &watcher, SLOT(Communication(uint, int)))) {
    std::fprintf(stderr, "kestrel-watch: cannot listen on the session bus\n");
    return 1;
  }
  // Tells a starting test (or script) that the match rule is in place.
  std::fprintf(stderr, "kestrel-watch: listening\n");
  return app.exec();
}

#include "watch_main.moc"
