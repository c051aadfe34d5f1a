// Returns 2, adding one to what FixtureLow yields at link time.
int FixtureLow();
int FixtureHigh() { return FixtureLow() + 1; }
