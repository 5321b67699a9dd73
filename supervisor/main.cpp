#include "supervisor/supervisor.h"

// Arguments and environment are deliberately ignored: the daemon's inputs are
// its fixed files.
int main() { return quorlink::supervisor::run_supervisor(); }
