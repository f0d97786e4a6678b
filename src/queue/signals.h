// Holding off signal handlers while a queue, or what counts its replies,
// changes: a handler that ends the process on the spot (PostgreSQL's SIGQUIT
// for an immediate shutdown or a crash restart) would leave a queue or its
// condition variable locked for the application server, or a count that no
// longer matches the queue. What is held is a few instructions and one copy.
// Faults of the code itself stay unblocked, so that they still end it. Holds
// nest at no cost: only the outermost one changes the mask.
#ifndef ZOROVUDI_QUEUE_SIGNALS_H
#define ZOROVUDI_QUEUE_SIGNALS_H

#include "pure/no_server_headers.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

class MqSignalsHeld {
public:
    MqSignalsHeld()
    {
        if (depth_++ != 0)
            return;
        sigset_t all;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
            sigdelset(&all, fault);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~MqSignalsHeld()
    {
        if (--depth_ == 0)
            pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    MqSignalsHeld(const MqSignalsHeld &) = delete;
    MqSignalsHeld &operator=(const MqSignalsHeld &) = delete;

private:
    static thread_local int depth_;
    static thread_local sigset_t saved_;
};

inline thread_local int MqSignalsHeld::depth_ = 0;
inline thread_local sigset_t MqSignalsHeld::saved_;

#endif
