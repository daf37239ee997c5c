// Process entry of OrvaneMonitor: everything is in RunOrvaneMonitor, so that
// the tests reach the same code through the program itself.
#include "service/host/ProcessEntry.h"

int main(int argc, char** argv) { return RunOrvaneMonitor(argc, argv); }
