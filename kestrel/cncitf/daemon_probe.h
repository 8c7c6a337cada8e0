#pragma once
// Whether lorandd itself serves: a CCncItf that failed with CItfErr 1 cannot tell a lost FLUX link
// from a daemon that stopped or hangs (every request then fails the same way). A new connection
// tells them apart.
#include <string>

namespace kestrel {

// Empty while lorandd answers a new connection; otherwise what is wrong with it, as a sentence
// without a final stop: "lorandd is not running", "lorandd does not answer (it is stopped or
// hangs)". Takes at most the device's hello bound (2 s).
std::string DaemonProblem();

}  // namespace kestrel
