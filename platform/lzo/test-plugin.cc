// Copyright (c) the Orvex developers.
//
// Broken stand-ins of liborvexlzo.so for the loader's failure tests: one
// that reports another build version, one without the range issuer. They
// use nothing of the program.

extern "C" {

const char* GetOrvexBuildVersion() { return ORVEX_TEST_PLUGIN_VERSION; }

void* CreateLzoTextScanner(void*, void*) { return nullptr; }

#ifndef ORVEX_TEST_PLUGIN_WITHOUT_ISSUER
int IssueInitialRanges(void*, void*) { return 0; }
#endif
}
