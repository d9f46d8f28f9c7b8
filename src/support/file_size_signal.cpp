/*
 * Queries the current SIGXFSZ action first and installs SIG_IGN only over a plain SIG_DFL; if the
 * query fails, nothing is changed.
 */
#include "support/file_size_signal.h"

#include <signal.h>

namespace tessel {

void ignore_file_size_signal() {
    struct sigaction now {};
    if (::sigaction(SIGXFSZ, nullptr, &now) != 0) return;
    if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace tessel
