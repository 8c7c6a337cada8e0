// plain_transfer read|write NODE BYTES [UNIT]: moves BYTES through the driver client's plain block
// transfers of the node's transfer buffer, 128 KB at a time, in units of UNIT bytes (4, the
// default: double words, as the boot console moves its blocks; 1: bytes), and exits: the process
// that stands beside a whole kestrel-cli backup, restore, module save or load of the same bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cnbusclient/cnbus_client.h"
#include "kestrel/cncitf/boot_func.h"
#include "kestrel/cncitf/cnc_itf.h"

int main(int argc, char** argv) {
  const std::string unit = argc == 5 ? argv[4] : "4";
  if ((argc != 4 && argc != 5) || (unit != "1" && unit != "4")) {
    std::fputs("usage: plain_transfer read|write NODE BYTES [1|4]\n", stderr);
    return 2;
  }
  const std::string what = argv[1];
  const int node = std::atoi(argv[2]);
  const long total = std::atol(argv[3]);
  cnbus::CCnbusClient client;
  if (!client.IsAvailable() || !client.SelectNode(node)) {
    std::fputs("plain_transfer: no such node\n", stderr);
    return 2;
  }
  const uint32_t base = kestrel::CCncItf(client).BufferBase();
  std::vector<uint32_t> buffer(kestrel::kFromBlockSize / 4, 0xA5A5A5A5);
  const int count = int(buffer.size());
  auto bytes = reinterpret_cast<uint8_t*>(buffer.data());
  for (long at = 0; at < total; at += long(kestrel::kFromBlockSize)) {
    if (what == "read")
      unit == "4" ? client.ShmReadDwords(base, buffer.data(), count) : client.ShmReadBytes(base, bytes, 4 * count);
    else
      unit == "4" ? client.ShmWriteDwords(base, buffer.data(), count) : client.ShmWriteBytes(base, bytes, 4 * count);
  }
  return 0;
}
