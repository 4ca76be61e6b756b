#pragma once
// The open-file limit. The server and the capture streams want more descriptors than the usual soft limit
// of 1,024, but programs this one starts expect the limit they were given (some still use select()).

namespace tovren {

// Raises the soft open-file limit to the hard limit, at most 8,192; remembers the limit it found.
void raise_open_file_limit();

// Puts back the soft limit found by raise_open_file_limit. Only a system call: safe to call in a
// freshly forked child before it starts another program.
void restore_inherited_open_file_limit();

}  // namespace tovren
