// Copyright (c) the Orvex developers.
//
// A library with a reference that nothing defines: it loads only with lazy
// binding.

void OrvexTestFunctionDefinedNowhere();

void CallsUndefined() { OrvexTestFunctionDefinedNowhere(); }
