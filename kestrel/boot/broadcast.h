#pragma once
// The node link broadcast "MOXEL-FLUX-COMMUNICATION" that tells the desktop's programs about a
// node: wParam 0 when its link went down after it had been up, 1 when its boot sequence has
// started the application programs.
//
// On Linux it is a D-Bus signal on the session bus: path kPath, interface kInterface, member
// kMember, arguments (uint32 wParam, int32 node), sent by kestrel32's connection, which owns the
// bus name kSenderName (kestrel32 runs once per user). Without a session bus nothing is sent and
// nothing fails.
//
// Who may send it: any process of the session's user can put a signal on that user's session bus
// (other users cannot reach it). A listener therefore takes a broadcast only from the connection
// that owns kSenderName, and only when that connection's process runs the kestrel32 program
// (SenderIsKestrel32); a forged "node 5 started" from another program of the session is dropped.
// More the bus cannot tell: a process of the same user may still debug kestrel32 itself.
#include <QString>
#include <cstdint>
#include <string>

namespace kestrel {

class IBroadcaster {
 public:
  virtual ~IBroadcaster() = default;
  virtual void Broadcast(uint32_t wparam, int node) = 0;
};

class CDBusBroadcaster final : public IBroadcaster {
 public:
  static constexpr const char* kMessageName = "MOXEL-FLUX-COMMUNICATION";
  static constexpr const char* kPath = "/org/moxel/Flux";
  static constexpr const char* kInterface = "org.moxel.Flux";
  static constexpr const char* kMember = "Communication";
  static constexpr const char* kSenderName = "org.moxel.Kestrel32";
  static constexpr const char* kSenderProgram = "kestrel32";

  // Claims kSenderName on the session bus (when there is one), so that listeners know this
  // program's broadcasts from the first one on.
  CDBusBroadcaster();
  // Safe from any thread.
  void Broadcast(uint32_t wparam, int node) override;
};

// True when the bus connection `sender` (a unique name such as ":1.42") belongs to a process that
// runs the program kSenderProgram; the reason in *why otherwise.
bool SenderIsKestrel32(const QString& sender, std::string* why);

}  // namespace kestrel
