// The dev service test harness (process start, ready file, HTTP client), shared with this suite.
#include "../../devservice/harness.cpp"
