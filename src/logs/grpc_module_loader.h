#pragma once
// Opens the gRPC module (orbika-logs.so) once per process and hands out its
// function table. The module is looked for beside the executable, then in
// ../lib/orbika/ relative to it (the installed layout); no other place, so
// nothing from the environment can choose the code that is loaded.

#include "logs/grpc_module_abi.h"
#include "util/result.h"

namespace orbika::logs {

util::Result<const OrbikaLogsApi*> LoadGrpcModule();

}  // namespace orbika::logs
