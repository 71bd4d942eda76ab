// Replaced by the runtime layer's suites.
