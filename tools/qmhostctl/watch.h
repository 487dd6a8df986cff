// qmhostctl watch: the library's code linked into the tool, so that it sees
// the library's trace as it is written.
#ifndef QMHOSTCTL_WATCH_H
#define QMHOSTCTL_WATCH_H

// argv: the arguments after "watch", in UTF-8. Exit code: 0, or 2 for a
// usage error.
int Watch(int argc, char** argv);

#endif  // QMHOSTCTL_WATCH_H
