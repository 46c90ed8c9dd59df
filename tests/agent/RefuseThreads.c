// Preloaded into the agent: every thread it asks for is refused, as when the
// system has no more to give, so that a start and a listing must do their work on
// the thread they run on. Each refusal adds a line to $REFUSED_THREADS_LOG. Other
// programs get their threads as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*CreateThread)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*run)(void *),
                   void *context) {
    int result = EAGAIN;
    if (strcmp(program_invocation_short_name, "tolvane") != 0) {
        CreateThread next = (CreateThread)dlsym(RTLD_NEXT, "pthread_create");
        result = next != NULL ? next(thread, attributes, run, context) : EAGAIN;
    } else if (getenv("REFUSED_THREADS_LOG") != NULL) {
        FILE *log = fopen(getenv("REFUSED_THREADS_LOG"), "a");
        if (log != NULL) {
            fputs("refused\n", log);
            fclose(log);
        }
    }
    return result;
}
