#pragma once
// The 128-byte module header, as the simulated boot software keeps it (cnccontract/module_header.h).
#include "cnccontract/module_header.h"

namespace cncsim::cnc {
using contract::crc32_of;
using contract::kLoadHeaderSize;
using contract::kFromBlockSize;
using contract::kModuleHeaderSize;
using contract::kModulePlainCopy;
using contract::kModuleProtected;
using contract::make_module_header;
using contract::module_blocks;
using contract::ModuleHeader;
using contract::ModuleInfo;
using contract::parse_module_header;
}  // namespace cncsim::cnc
