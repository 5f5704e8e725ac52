// The command line's help text.
#pragma once

#include <cstdio>

// Whether `arg` asks for the help text ("--help" or "-h").
bool asksForUsage(const char* arg);
// Prints what the command line takes, the environment that moves the
// server's paths, queues and ports (with the defaults), and the ports it
// serves, to `out`.
void printUsage(FILE* out, const char* program);
