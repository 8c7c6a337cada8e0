// plain_transfer read|write NODE BYTES: moves BYTES through the driver client's plain block
// transfers of the node's transfer buffer, 128 KB at a time, and exits: the process that stands
// beside a whole kestrel-cli backup or restore of the same bytes in commands_bench.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cnbusclient/cnbus_client.h"
#include "kestrel/cncitf/boot_func.h"
#include "kestrel/cncitf/cnc_itf.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: plain_transfer read|write NODE BYTES\n", stderr);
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
  std::vector<uint8_t> buffer(kestrel::kFromBlockSize, 0xA5);
  for (long at = 0; at < total; at += long(buffer.size())) {
    if (what == "read")
      client.ShmReadBytes(base, buffer.data(), int(buffer.size()));
    else
      client.ShmWriteBytes(base, buffer.data(), int(buffer.size()));
  }
  return 0;
}
