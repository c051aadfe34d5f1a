// Must not compile: a returned Status is dropped.
#include "common/status.h"

orvex::Status Check();

void Caller() { Check(); }
