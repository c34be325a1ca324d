// SPDX-License-Identifier: MIT
// A run ended by a signal or stopped by a file-size limit leaves no temporary
// file behind.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "cli/tpdecode.h"

namespace {

constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t Ending()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int ending : EndingSignals)
        sigaddset(&set, ending);
    return set;
}

std::atomic<void (*)()> Stopper{nullptr};

// The signals are blocked in every other thread, so only this one takes them,
// out of any signal handler's constraints: it takes the temporaries away and
// then ends the process by the same signal, as if nothing had caught it;
// while listening, the first SIGINT or SIGTERM only stops it.
void AwaitEnding(sigset_t set)
{
    int ending = 0;
    for (;;) {
        if (sigwait(&set, &ending) != 0)
            continue;
        void (*stop)() = ending == SIGHUP ? nullptr : Stopper.exchange(nullptr);
        if (stop == nullptr)
            break;
        stop();
    }
    RemoveTemporaryFiles();
    EraseStatusAtExit();
    signal(ending, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, ending);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(ending);
    _exit(128 + ending);
}

}  // namespace

void GuardTemporaryFiles()
{
    // Past a file-size limit a write then fails with EFBIG, and the run says so.
    signal(SIGXFSZ, SIG_IGN);
    // A report read by a pipe that closes fails its writes with EPIPE; the
    // tapes are still written, and the run ends with the report's failure.
    signal(SIGPIPE, SIG_IGN);
    const sigset_t set = Ending();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(AwaitEnding, set).detach();
}

void StopOnFirstSignal(void (*stop)())
{
    Stopper.store(stop);
}
