#pragma once
// The program's descriptors and the processes WebKit starts. WebKit starts
// its web and network processes with every descriptor of the program that
// lacks close-on-exec (its launcher keeps them open in the child), and a web
// process runs the backend's pages: it must hold none of the program's
// connections or files. So every descriptor of the program is meant to be
// close-on-exec. A descriptor that the program hands to a child on purpose is
// mapped into it by GLib's spawn, which clears the flag in the child alone.
//
// Libraries open some without it: libcurl its socket pairs, WebKit's UI side
// files of its own (/proc/meminfo, cgroup memory files, /dev/urandom). What
// the program cannot open itself with the flag is marked: before the program
// asks a web view for a load (which may start a web process), and around the
// HTTP client's transfers.

namespace solvane::platform {

// Sets close-on-exec on every descriptor of the process above the standard
// streams. Any thread; cheap enough to call before each load and transfer.
void mark_descriptors_close_on_exec();

}  // namespace solvane::platform
