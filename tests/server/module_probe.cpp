// Compiled once per probe of tests/modules.cmake with PROBE_HEADER set to one
// header of one module, in a target that links only the module under test: it
// compiles exactly when that module may include the header.
#include PROBE_HEADER

int moduleProbe() { return 0; }
