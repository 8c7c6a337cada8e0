#pragma once
// The two hosts of the key work: vorkeyd (the service build: driver path, uinput, registration
// switches, systemd) and vorkey95 (the direct-path build: a windowless per-user program injecting
// through XTest into the user's X session). Both run until SIGTERM or SIGINT and release every
// held key on the way out.
namespace vorkey {

enum class HostKind { kService, kDirect };

// Logged once (standard output, or the journal as a service) when the first key bitmap of node 0
// has been read: from here on no key pressed on the MDI keyboard is missed.
inline constexpr char kLiveLine[] = "Reading the MDI keys of node 0";

int host_main(HostKind kind, int argc, char** argv);

}  // namespace vorkey
