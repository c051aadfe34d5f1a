// Must not compile: a text does not turn into an error by itself.
#include "common/status.h"

orvex::Status Check() { return "x"; }
