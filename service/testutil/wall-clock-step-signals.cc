// Copyright (c) the Orvex developers.
//
// For test builds of a daemon only, linked with statestore/wall-clock-step.cc:
// two real-time signals move the process's wall clock an hour forward
// (SIGRTMIN + 4) or back (SIGRTMIN + 5), as an operator setting the date
// would, while the monotonic clocks keep the kernel's readings. Real-time
// signals, because the JVM a daemon hosts claims SIGUSR2 for itself. The
// handlers are in place before main runs, so a signal can never meet the
// default action (which ends the process).

#include <signal.h>

#include "statestore/wall-clock-step.h"

namespace {

void StepForward(int) { orvex::wall_clock_step_s += 3600; }
void StepBack(int) { orvex::wall_clock_step_s -= 3600; }

struct InstallHandlers {
  InstallHandlers() {
    struct sigaction forward = {};
    forward.sa_handler = StepForward;
    forward.sa_flags = SA_RESTART;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGRTMIN + 4, &forward, nullptr);
    struct sigaction back = forward;
    back.sa_handler = StepBack;
    sigaction(SIGRTMIN + 5, &back, nullptr);
  }
} install_handlers;

}  // namespace
