#pragma once
// The parameter request block, as the simulated CNC serves it (cnccontract/param_block.h).
#include "cnccontract/param_block.h"

namespace cncsim {
using contract::ParamFunction;
using contract::kParamArgsOffset;
using contract::kParamAxes;
using contract::kParamBadData;
using contract::kParamBadLength;
using contract::kParamBlockAddress;
using contract::kParamBlockSize;
using contract::kParamClose;
using contract::kParamDataOffset;
using contract::kParamDataSize;
using contract::kParamFlagIdle;
using contract::kParamFlagOffset;
using contract::kParamFlagPosted;
using contract::kParamFlagWorking;
using contract::kParamFunctionOffset;
using contract::kParamGetPath;
using contract::kParamInfo;
using contract::kParamNoNumber;
using contract::kParamNoPath;
using contract::kParamOk;
using contract::kParamOpen;
using contract::kParamProtected;
using contract::kParamRead;
using contract::kParamReadRange;
using contract::kParamRangeMax;
using contract::kParamRangeRecord;
using contract::kParamRefused;
using contract::kParamSetPath;
using contract::kParamSignature;
using contract::kParamStatusOffset;
using contract::kParamWrite;
}  // namespace cncsim
