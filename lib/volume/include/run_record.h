// run_record: what ties a volume's target directory to one run, and which of its slices that run
// stored whole. Both live in hidden entries of the target, which no reader lists as a slice:
//   TG/.dravik_volume.run     the run's manifest, written once before the first range
//   TG/.dravik_volume.i0      every view's I0 profile (i0_profiles.h), keyed by the manifest,
//                             made once per run when there is a top margin
//   TG/.dravik_volume.sums/   one record per stored slice (its size and checksum), each written
//                             under a temporary name and renamed, so the tasks of one job array
//                             write theirs without a lock
//   TG/.dravik_volume.HOST-PID/ the work directory of the run of process PID on HOST while it
//                             runs: the mark that TG is in use, and the SLURM job's files
#pragma once

#include <string>
#include <vector>

#include "run_owner.h"
#include "slices.h"
#include "volume_plan.h"

// The manifest of a run: the arguments that shape the slices (all but RI/ and TG/, whose
// spelling does not), every view's name, size and modification time, the worker count and the
// toolkit's version.
std::string RunManifest(const std::vector<std::string>& dravikArgs, const ProjectionSet& set,
                        int workers);

enum class TargetRun { Fresh, Same, Other };
// What the target holds: no manifest, this run's manifest, or another run's.
TargetRun CompareManifest(const std::string& target, const std::string& manifest);
// Stores the manifest (and makes the records' directory); false when it cannot be stored.
bool WriteManifest(const std::string& target, const std::string& manifest);
// The run's I0 profiles in the target.
std::string ProfilesPath(const std::string& target);
// Takes away what the target's last run stored: its recorded slices, the records, the profiles
// and the manifest. False when something could not be removed.
bool StartOver(const std::string& target);

// Records slice i as stored now; false when the record cannot be written.
bool RecordSlice(const SliceNames& names, int i);
// Whether slice i's bytes are those recorded when it was stored.
bool SliceRecorded(const SliceNames& names, int i);

// Why TG cannot take this run's slices, before anything is loaded ("no such directory", "not a
// directory", "directory not writable"), or "" when it can.
std::string TargetProblem(const std::string& target);

// The live runs that hold the target besides this process. Work directories of runs on this
// host that have ended are taken away first, each named on the error stream.
std::vector<Owner> OtherRuns(const std::string& target);

// This run's work directory in the target, absolute; made (false when it cannot be).
bool MakeWorkDirectory(const std::string& target, std::string* path);
