// Copyright (c) the Orvex developers.
//
// Sends the log lines of the Java side into this process's log.

#ifndef ORVEX_UTIL_LOGGING_SUPPORT_H
#define ORVEX_UTIL_LOGGING_SUPPORT_H

namespace orvex {

// Registers the native log method of the Java log class. Runs after
// JniUtil::Init has succeeded; exits the process with code 1 when the
// registration raises a Java exception.
void InitJvmLoggingSupport();

}  // namespace orvex

#endif
