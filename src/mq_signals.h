// Holding off signal handlers while a queue, or what counts its replies,
// changes: a handler that ends the process on the spot (PostgreSQL's SIGQUIT
// for an immediate shutdown or a crash restart) would leave a queue or its
// condition variable locked for the application server, or a count that no
// longer matches the queue. What is held is a few instructions and one copy.
// Faults of the code itself stay unblocked, so that they still end it. Holds
// nest: an inner hold gives back the outer one's mask.
#ifndef ZOROVUDI_MQ_SIGNALS_H
#define ZOROVUDI_MQ_SIGNALS_H

#include <pthread.h>
#include <signal.h>

class MqSignalsHeld {
public:
    MqSignalsHeld()
    {
        sigset_t all;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
            sigdelset(&all, fault);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~MqSignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    MqSignalsHeld(const MqSignalsHeld &) = delete;
    MqSignalsHeld &operator=(const MqSignalsHeld &) = delete;

private:
    sigset_t saved_;
};

#endif
