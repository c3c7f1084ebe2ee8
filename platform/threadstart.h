// Platform layer, for its own files only: starting a thread of the program.
//
// Every thread the program starts (the pool's workers, the writer in the
// background) begins with the stop signals blocked, so that a stop signal
// sent to the process is always handled on the main thread, one after
// another, and never on two threads at once.
#ifndef TRELVANE_PLATFORM_THREADSTART_H
#define TRELVANE_PLATFORM_THREADSTART_H

#ifdef TRELVANE_HAVE_THREADS
#include <pthread.h>

// pthread_create with the default attributes, the new thread's stop signals
// (SIGINT, SIGTERM, SIGHUP) blocked from its first instruction on; the
// caller's own signal mask is left as it was. Returns pthread_create's result.
int rt_StartThread(pthread_t* thread, void* (*start)(void*), void* argument);
#endif

#endif
