/* The stop request: SIGINT and SIGTERM turned into a process-wide code. */
#define _GNU_SOURCE
#include "poolbay.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

/* The stop request: one word, only ever touched by atomic operations, so the
 * handler, the signal thread and the program's threads may use it at once. */
static atomic_int ctrl_c_seen = 0;

/* The registered routines. The handler only tests whether one is there
 * (atomic loads); the signal thread reads routine and argument under the lock. */
static _Atomic(memctrlc_rtn) ctrl_c_prompt_rtn = NULL;
static _Atomic(memctrlc_rtn) term_prompt_rtn = NULL;
static void *ctrl_c_prompt_arg = NULL;
static void *term_prompt_arg = NULL;
static pthread_mutex_t routines_lock = PTHREAD_MUTEX_INITIALIZER;

/* Self-pipe to the signal thread: a registered routine may read the terminal
 * and write to standard error, which is not safe inside a signal handler
 * (the interrupted thread may be inside the same stream). The handler only
 * writes the signal number; the thread calls the routine and stores the code
 * after it returned. */
static atomic_int signal_pipe_write = -1;
static pid_t signal_thread_pid = 0;
static pthread_mutex_t signal_thread_lock = PTHREAD_MUTEX_INITIALIZER;

int memctrlc_requested_check(void)
{
    return atomic_fetch_add(&ctrl_c_seen, 0);
}

void memctrlc_raise(int code)
{
    (void)atomic_exchange(&ctrl_c_seen, code);
}

static void memctrlc_handler(int sig)
{
    const int saved_errno = errno;
    POOLBAY_ASSERT(sig == SIGINT || sig == SIGTERM);
    const memctrlc_rtn rtn = atomic_load(sig == SIGINT ? &ctrl_c_prompt_rtn : &term_prompt_rtn);
    if (NULL == rtn) {
        (void)atomic_exchange(&ctrl_c_seen, sig == SIGINT ? MEMCTRLC_CODE_SIGINT
                                                           : MEMCTRLC_CODE_SIGTERM);
    } else {
        const int fd = atomic_load(&signal_pipe_write);
        const unsigned char byte = (unsigned char)sig;
        if (fd >= 0) {
            /* A full pipe already holds a pending request for the thread. */
            (void)!write(fd, &byte, 1);
        } else {
            /* A forked child that has not registered again has no signal
             * thread: it takes the default code. */
            (void)atomic_exchange(&ctrl_c_seen, sig == SIGINT ? MEMCTRLC_CODE_SIGINT
                                                               : MEMCTRLC_CODE_SIGTERM);
        }
    }
    errno = saved_errno;
}

static void *memctrlc_signal_thread(void *arg)
{
    const int fd = (int)(intptr_t)arg;
    for (;;) {
        unsigned char sig;
        const ssize_t n = read(fd, &sig, 1);
        if (n < 0 && EINTR == errno)
            continue;
        if (n != 1)
            return NULL;
        pthread_mutex_lock(&routines_lock);
        const memctrlc_rtn rtn = atomic_load(sig == SIGINT ? &ctrl_c_prompt_rtn : &term_prompt_rtn);
        void *rtn_arg = sig == SIGINT ? ctrl_c_prompt_arg : term_prompt_arg;
        pthread_mutex_unlock(&routines_lock);
        const int code = NULL != rtn ? rtn(rtn_arg)
                                     : (sig == SIGINT ? MEMCTRLC_CODE_SIGINT : MEMCTRLC_CODE_SIGTERM);
        (void)atomic_exchange(&ctrl_c_seen, code);
    }
}

/* A forked child inherits the pipe but not the thread: its signals must not
 * reach the parent's thread through the inherited descriptor. */
static void memctrlc_atfork_child(void)
{
    const int fd = atomic_exchange(&signal_pipe_write, -1);
    if (fd >= 0)
        close(fd);
    signal_thread_pid = 0;
    pthread_mutex_init(&signal_thread_lock, NULL);
    pthread_mutex_init(&routines_lock, NULL);
}

static void memctrlc_atfork_once_register(void)
{
    POOLBAY_ASSERT(0 == pthread_atfork(NULL, NULL, memctrlc_atfork_child));
}

/* One signal thread per process (a forked child starts its own). */
static void memctrlc_signal_thread_start(void)
{
    static pthread_once_t atfork_once = PTHREAD_ONCE_INIT;
    pthread_once(&atfork_once, memctrlc_atfork_once_register);
    pthread_mutex_lock(&signal_thread_lock);
    if (signal_thread_pid != getpid()) {
        int fds[2];
        POOLBAY_ASSERT(0 == pipe2(fds, O_CLOEXEC));
        POOLBAY_ASSERT(0 == fcntl(fds[1], F_SETFL, O_NONBLOCK));

        /* The thread blocks every signal, so it never runs the handler
         * itself and its terminal read is never interrupted. */
        sigset_t all, old;
        sigfillset(&all);
        POOLBAY_ASSERT(0 == pthread_sigmask(SIG_SETMASK, &all, &old));
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        const int retthread =
            pthread_create(&thread, &attr, memctrlc_signal_thread, (void *)(intptr_t)fds[0]);
        pthread_attr_destroy(&attr);
        POOLBAY_ASSERT(0 == pthread_sigmask(SIG_SETMASK, &old, NULL));
        POOLBAY_ASSERT(0 == retthread);
        pthread_setname_np(thread, "memctrlc");

        atomic_store(&signal_pipe_write, fds[1]);
        signal_thread_pid = getpid();
    }
    pthread_mutex_unlock(&signal_thread_lock);
}

void memctrlc_notify_register(memctrlc_rtn sigint_rtn, void *sigint_arg,
                              memctrlc_rtn sigterm_rtn, void *sigterm_arg)
{
    if (NULL != sigint_rtn || NULL != sigterm_rtn)
        memctrlc_signal_thread_start();

    pthread_mutex_lock(&routines_lock);
    ctrl_c_prompt_arg = sigint_arg;
    term_prompt_arg = sigterm_arg;
    atomic_store(&ctrl_c_prompt_rtn, sigint_rtn);
    atomic_store(&term_prompt_rtn, sigterm_rtn);
    pthread_mutex_unlock(&routines_lock);

    struct sigaction sa;
    sa.sa_handler = memctrlc_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    int retsig = sigaction(SIGINT, &sa, NULL);
    if (!retsig)
        retsig = sigaction(SIGTERM, &sa, NULL);
    POOLBAY_ASSERT(!retsig);
}

int memctrlc_confirm_prompt_rtn(void *text)
{
    fputs(NULL != text ? (const char *)text : " Terminate? [y/N] ", stderr);
    if (!isatty(STDIN_FILENO)) {
        fprintf(stderr, "Resuming.%20s\n", "");
        return 0;
    }
    struct termios saved;
    const int have_saved = 0 == tcgetattr(STDIN_FILENO, &saved);
    if (have_saved) {
        struct termios raw = saved;
        raw.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    unsigned char c = 0;
    ssize_t n;
    do {
        n = read(STDIN_FILENO, &c, 1);
    } while (n < 0 && EINTR == errno);
    if (have_saved)
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (1 == n && 'y' == tolower(c)) {
        fprintf(stderr, "Terminating.%20s\n", "");
        return MEMCTRLC_CODE_SIGINT;
    }
    fprintf(stderr, "Resuming.%20s\n", "");
    return 0;
}

int memctrlc_reject_rtn(void *arg)
{
    (void)arg;
    return 0;
}
