// Must compile: the forms the two snippets beside it must be written in.
#include "common/status.h"

orvex::Status Check() { return orvex::Status("x"); }

orvex::Status Caller() {
  // A result that is dropped on purpose says so.
  Check().IgnoreError();
  RETURN_IF_ERROR(Check());
  return orvex::Status::OK;
}
