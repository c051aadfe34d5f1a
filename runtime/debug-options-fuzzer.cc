// Copyright (c) the Orvex developers.
//
// libFuzzer target: arbitrary text as the debug_action query option. The
// parse never aborts, never leaves a CLOSE:WAIT action, and a refusal leaves
// no action at all.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/coordinator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvex::TQueryOptions options;
  options.__set_debug_action(std::string(reinterpret_cast<const char*>(data), size));
  orvex::DebugOptions parsed;
  orvex::Status status = orvex::ParseDebugOptions(options, &parsed);
  if (parsed.phase == orvex::TExecNodePhase::CLOSE && parsed.action == orvex::TDebugAction::WAIT) {
    abort();
  }
  if (!status.ok() && parsed.phase != orvex::TExecNodePhase::INVALID) abort();
  return 0;
}
