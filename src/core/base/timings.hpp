#pragma once
// Every duration the system defines, in one value. Production keeps the defaults; tests shrink them
// through the test door (door.hpp).
#include <chrono>
#include <string>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace zbc {

using Millis = std::chrono::milliseconds;

// name, default in milliseconds. The names are also the keys of the test door's "timings" object.
#define ZBC_TIMINGS(X)                                                                   \
    /* tunnels */                                                                        \
    X(restartFirst, 4'000)          /* first pause after a short attempt */              \
    X(restartCap, 60'000)           /* longest pause */                                  \
    X(longAttempt, 60'000)          /* an attempt longer than this is long */            \
    X(restartAfterLong, 2'000)      /* pause after a long attempt */                     \
    X(stopPause, 500)               /* stop_all's wait when a tunnel was running */      \
    /* share keeper and client watcher */                                                \
    X(sharePass, 60'000)            /* from the end of one pass to the next */           \
    X(listenConnect, 500)           /* "is something listening" connect */               \
    X(watcherFirst, 20'000)                                                              \
    X(watcherPeriod, 280'000)                                                            \
    X(sleepCheck, 30'000)           /* the clocks compared for a resume no event told */ \
    X(wakeSettle, 500)              /* a burst of network changes settles */             \
    /* service */                                                                        \
    X(serviceTotal, 30'000)         /* one service call, whole exchange */               \
    /* database probe */                                                                 \
    X(probeConnect, 3'000)                                                               \
    X(probeWrite, 4'000)                                                                 \
    X(probeReadTunnel, 10'000)                                                           \
    X(probeReadLocal, 4'000)                                                             \
    X(probeRetryReadTunnel, 4'000)                                                       \
    X(probeRetryReadLocal, 2'000)                                                        \
    X(probeWhyRead, 3'000)                                                               \
    X(sqlSetupWait, 5'000)          /* after a SQL Server set-up, before watching */     \
    /* API checks */                                                                     \
    X(apiConnect, 3'000)                                                                 \
    X(apiWrite, 4'000)                                                                   \
    X(apiRead, 5'000)                                                                    \
    X(apiHttpsTotal, 6'000)                                                              \
    X(relayTotal, 30'000)                                                                \
    /* self-update */                                                                    \
    X(updateFirst, 60'000)                                                               \
    X(updatePeriod, 21'600'000)                                                          \
    X(updateConnect, 15'000)                                                             \
    X(updateFeedTotal, 60'000)                                                           \
    X(updateLowSpeedWindow, 30'000) /* a download slower than 1 KiB/s this long fails */ \
    X(updatePackageTotal, 3'600'000) /* one package download, whole exchange */          \
    X(updateVersionCheck, 10'000)   /* the new executable's --version answer */          \
    /* desktop */                                                                        \
    X(windowRelease, 300'000)       /* a hidden window process exits after this */       \
    X(trayGrace, 10'000)            /* a hidden start with no tray shows the window */   \
    X(failNotice, 60'000)           /* a connection failing this long gets a notice */   \
    X(instanceAnswer, 5'000)        /* a second launch waits this long for "show" */     \
    X(windowExit, 5'000)            /* at exit, the window process's time to write out */ \
    X(commandLineAnswer, 120'000)   /* the command line waits this long for its answer */ \
    /* doctor */                                                                         \
    X(doctorService, 10'000)        /* its connect and TLS check of the service */       \
    X(doctorProgram, 5'000)         /* the tunnel program's -v answer */

struct Timings {
#define ZBC_TIMING_FIELD(name, ms) Millis name{ms};
    ZBC_TIMINGS(ZBC_TIMING_FIELD)
#undef ZBC_TIMING_FIELD

    // Applies an object of {name: milliseconds}; an unknown name or a bad value fails.
    Result<void> apply(const JsonNode& overrides);
};

// The process-wide values: the defaults, or the test door's overrides once start-up read them.
const Timings& timings();
void set_timings(const Timings& t);

}  // namespace zbc
