// qmhostctl watch: the host object's entry points, from the DLL and, for
// --simulate, from the library code linked into the tool.
#ifndef QMHOSTCTL_WATCH_H
#define QMHOSTCTL_WATCH_H

#include "qmhost/qmhost.h"

struct WatchLibrary {
    PFN_CreateQMHost create;
    PFN_DestroyQMHost destroy;
    PFN_CreateQMHost createInProcess;
    PFN_DestroyQMHost destroyInProcess;
};

// argv: the arguments after "watch". Exit code: 0, or 2 for a usage error.
int Watch(int argc, char** argv, const WatchLibrary& library);

#endif  // QMHOSTCTL_WATCH_H
