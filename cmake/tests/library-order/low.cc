// Supplies the constant 1 that FixtureHigh increments to reach its result.
int FixtureLow() { return 1; }
