// run_owner: files and directories that belong to one run of a program, named after their owner
// (HOST-PID), so that what a killed run left behind is known for what it is and taken away by
// the next run on the same target.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "error.h"

// This machine's name as it appears in owned names: '/' and '-' become '_'.
std::string HostName();

// This process as an owner: "HOST-PID".
std::string ThisOwner();

// An owner read back from a name.
struct Owner {
  std::string host;
  long pid = 0;
  std::string path;  // the entry that names it
};

// The entries of dir named prefix + "HOST-PID" (any host), in no particular order.
std::vector<Owner> OwnedEntries(const std::string& dir, const std::string& prefix);

// Whether the owner is a process of this host that has ended. An owner on another host is taken
// as live: its process cannot be looked at from here.
bool OwnerGone(const Owner& owner);

// Takes away the entries of dir named prefix + "HOST-PID" whose owner is gone from this host
// (files, or directories with what they hold), each named on the error stream:
// "PROGRAM : PATH : WHAT of an ended run (process PID) removed.". Returns the owners still live.
std::vector<Owner> RemoveStale(const std::string& dir, const std::string& prefix,
                               const char* program, const char* what);

// SIGINT, SIGTERM and SIGHUP are blocked in every thread started from now on and taken by a
// thread of their own, which calls cleanUp (what the run leaves goes) and ends the program with
// status 128 + signal. The thread is running when this returns: a process forked later inherits
// no lock it held while starting. signals, when given, receives the set, for a child that takes
// them back.
void EndOnSignals(void (*cleanUp)(), sigset_t* signals = nullptr);

// Whether that thread has taken a signal: EndingOnSignal in error.h.
