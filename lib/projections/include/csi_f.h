// csi_f: turns a projection directory and a name source into the list of projection files in view
// order, opening every file with the TIFF reader for its size.
//
// Every failure is fatal: "<subject> : <message>." on the error stream and exit status 1; a file
// the TIFF reader refuses ends the program with that reader's message. Not reentrant.
#pragma once

#include <string>
#include <vector>

// The projection paths in view order, each the directory argument, "/" and a file name.
using PathList = std::vector<std::string>;

// names selects the source and the order of the file names:
//   "name-file"   first word of each line of that file, in file order;
//   "-a b ..."    the blank-separated words after the dash, in the given order;
//   "-"           every directory entry but "." and "..", by name, ascending (byte-wise);
//   "--r"         by name, descending;
//   "--n"         by the first number in the name, ascending; names without one come first,
//                 equal numbers fall back to the name order;
//   "--nr", "--rn" the exact reverse of "--n".
// width, height and bits receive the largest ImageWidth, ImageLength and reader result (bits per
// sample, 0 for float files) over all files, count the number of paths; any of them may be null.
PathList CheckSliceImages_Float(const char* directory, const char* names, int* width, int* height,
                                int* count, int* bits);
