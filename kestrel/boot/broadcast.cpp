/*
 * Sends the node broadcast as a signal on the session bus and lets a listener check that a
 * signal's sender runs the kestrel32 program. The constructor and Broadcast both claim the sender
 * name, only once per process, so the name's owner is this program's connection; without a bus
 * nothing is sent. SenderIsKestrel32 asks the bus for the sender's process ID, reads that
 * process's executable link under /proc, and compares its base name with kSenderProgram.
 */
#include "kestrel/boot/broadcast.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <climits>
#include <mutex>

namespace kestrel {

namespace {

// The sender's name, by which listeners tell kestrel32's broadcasts from forged ones; taken once.
void claim_name(QDBusConnection& bus) {
  static std::once_flag claimed;
  std::call_once(claimed, [&bus] { bus.registerService(CDBusBroadcaster::kSenderName); });
}

}  // namespace

CDBusBroadcaster::CDBusBroadcaster() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) claim_name(bus);
}

void CDBusBroadcaster::Broadcast(uint32_t wparam, int node) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Claimed here as well, for the case where the constructor found no bus connected.
  claim_name(bus);
  QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, kMember);
  signal << wparam << static_cast<qint32>(node);
  bus.send(signal);
}

bool SenderIsKestrel32(const QString& sender, std::string* why) {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  if (!bus) {
    *why = "no session bus";
    return false;
  }
  const QDBusReply<uint> pid = bus->servicePid(sender);
  if (!pid.isValid()) {
    *why = "the bus does not tell the process of " + sender.toStdString();
    return false;
  }
  char target[PATH_MAX];
  const std::string exe = "/proc/" + std::to_string(pid.value()) + "/exe";
  // readlink writes no terminator, so the length comes from n alone.
  const ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
  if (n <= 0) {
    *why = "process " + std::to_string(pid.value()) + " cannot be looked at";
    return false;
  }
  std::string program(target, size_t(n));
  const std::string deleted = " (deleted)";  // a program replaced while it runs
  if (program.size() > deleted.size() && program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
    program.resize(program.size() - deleted.size());
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is compared;
  // "/usr/bin/kestrel32" gives "kestrel32".
  const std::string base = program.substr(program.rfind('/') + 1);
  if (base != CDBusBroadcaster::kSenderProgram) {
    *why = "process " + std::to_string(pid.value()) + " runs " + program + ", not " + CDBusBroadcaster::kSenderProgram;
    return false;
  }
  return true;
}

}  // namespace kestrel
