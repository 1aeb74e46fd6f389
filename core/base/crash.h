// Fatal-crash output: a crash of the process (a fault signal, an abort, an uncaught exception)
// writes its reason and a stack trace to standard error and to one more file, so that the next
// start finds the report.
#pragma once

namespace tw::crash {

// Takes its own copy of `fd` (the caller may close it) and installs the handlers. Calling it again
// replaces the file.
void SetOutput(int fd);

// The program's name in the report ("tarnwick-helper" unless set); `name` must live for the run.
void SetProgram(const char* name);

}  // namespace tw::crash
