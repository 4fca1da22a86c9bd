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
#include <stdlib.h>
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

/* Self-pipes to the signal threads: a registered routine may read the
 * terminal and write to standard error, which is not safe inside a signal
 * handler (the interrupted thread may be inside the same stream). The handler
 * only writes the signal's arrival number; a thread calls the routine and
 * stores the code after it returned.
 *
 * Each signal has a thread of its own: the confirmation prompt may wait for
 * its answer as long as the operator likes, and a routine that only stores a
 * code (a supervisor's SIGTERM) must not queue behind it. */
enum { SLOT_SIGINT = 0, SLOT_SIGTERM = 1, SLOT_COUNT = 2 };
static atomic_int signal_pipe_write[SLOT_COUNT] = {-1, -1};
static pid_t signal_thread_pid = 0;
static pthread_mutex_t signal_thread_lock = PTHREAD_MUTEX_INITIALIZER;

/* Arrival numbers: every signal draws the next one; per signal the number of
 * its latest arrival. They order the codes of routines that overlap. */
static atomic_uint signal_arrival = 0;
static atomic_uint signal_latest[SLOT_COUNT] = {0, 0};

int memctrlc_requested_check(void)
{
    return atomic_fetch_add(&ctrl_c_seen, 0);
}

void memctrlc_raise(int code)
{
    (void)atomic_exchange(&ctrl_c_seen, code);
}

static int slot_of(int sig) { return sig == SIGINT ? SLOT_SIGINT : SLOT_SIGTERM; }

static int default_code(int slot)
{
    return SLOT_SIGINT == slot ? MEMCTRLC_CODE_SIGINT : MEMCTRLC_CODE_SIGTERM;
}

static void memctrlc_handler(int sig)
{
    const int saved_errno = errno;
    POOLBAY_ASSERT(sig == SIGINT || sig == SIGTERM);
    const int slot = slot_of(sig);
    const unsigned arrival = atomic_fetch_add(&signal_arrival, 1u) + 1u;
    atomic_store(&signal_latest[slot], arrival);
    const memctrlc_rtn rtn =
        atomic_load(SLOT_SIGINT == slot ? &ctrl_c_prompt_rtn : &term_prompt_rtn);
    const int fd = atomic_load(&signal_pipe_write[slot]);
    if (NULL != rtn && fd >= 0) {
        /* A full pipe already holds pending requests for the thread. A write
         * this small is atomic, so the thread reads whole numbers. */
        (void)!write(fd, &arrival, sizeof arrival);
    } else {
        /* No routine, or a forked child that has not registered again and
         * so has no signal thread: the default code, at once. */
        (void)atomic_exchange(&ctrl_c_seen, default_code(slot));
    }
    errno = saved_errno;
}

/* Stores a routine's code for the signal of the given arrival, unless a
 * signal of the other kind arrived after it: that one's code stands (stored
 * already, or by its own routine later), as if the routines had run one
 * after the other in the order of the signals. */
static void store_routine_code(int slot, unsigned arrival, int code)
{
    const int other = SLOT_SIGINT == slot ? SLOT_SIGTERM : SLOT_SIGINT;
    int current = atomic_load(&ctrl_c_seen);
    do {
        if ((int)(atomic_load(&signal_latest[other]) - arrival) > 0)
            return;
    } while (!atomic_compare_exchange_weak(&ctrl_c_seen, &current, code));
}

typedef struct signal_thread_arg {
    int slot;
    int fd;
} signal_thread_arg;

static void *memctrlc_signal_thread(void *varg)
{
    const signal_thread_arg arg = *(signal_thread_arg *)varg;
    free(varg);
    for (;;) {
        unsigned arrival;
        const ssize_t n = read(arg.fd, &arrival, sizeof arrival);
        if (n < 0 && EINTR == errno)
            continue;
        if (n != (ssize_t)sizeof arrival)
            return NULL;
        pthread_mutex_lock(&routines_lock);
        const memctrlc_rtn rtn =
            atomic_load(SLOT_SIGINT == arg.slot ? &ctrl_c_prompt_rtn : &term_prompt_rtn);
        void *rtn_arg = SLOT_SIGINT == arg.slot ? ctrl_c_prompt_arg : term_prompt_arg;
        pthread_mutex_unlock(&routines_lock);
        const int code = NULL != rtn ? rtn(rtn_arg) : default_code(arg.slot);
        store_routine_code(arg.slot, arrival, code);
    }
}

/* A forked child inherits the pipes but not the threads: its signals must not
 * reach the parent's threads through the inherited descriptors. */
static void memctrlc_atfork_child(void)
{
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        const int fd = atomic_exchange(&signal_pipe_write[slot], -1);
        if (fd >= 0)
            close(fd);
    }
    signal_thread_pid = 0;
    pthread_mutex_init(&signal_thread_lock, NULL);
    pthread_mutex_init(&routines_lock, NULL);
}

static void memctrlc_atfork_once_register(void)
{
    POOLBAY_ASSERT(0 == pthread_atfork(NULL, NULL, memctrlc_atfork_child));
}

static void memctrlc_signal_thread_create(int slot)
{
    int fds[2];
    POOLBAY_ASSERT(0 == pipe2(fds, O_CLOEXEC));
    POOLBAY_ASSERT(0 == fcntl(fds[1], F_SETFL, O_NONBLOCK));
    signal_thread_arg *arg = malloc(sizeof *arg);
    POOLBAY_ASSERT(NULL != arg);
    arg->slot = slot;
    arg->fd = fds[0];

    /* The thread blocks every signal, so it never runs the handler itself
     * and its terminal read is never interrupted. */
    sigset_t all, old;
    sigfillset(&all);
    POOLBAY_ASSERT(0 == pthread_sigmask(SIG_SETMASK, &all, &old));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int retthread = pthread_create(&thread, &attr, memctrlc_signal_thread, arg);
    pthread_attr_destroy(&attr);
    POOLBAY_ASSERT(0 == pthread_sigmask(SIG_SETMASK, &old, NULL));
    POOLBAY_ASSERT(0 == retthread);
    pthread_setname_np(thread, SLOT_SIGINT == slot ? "memctrlc-int" : "memctrlc-term");

    atomic_store(&signal_pipe_write[slot], fds[1]);
}

/* The signal threads of the process (a forked child starts its own). */
static void memctrlc_signal_thread_start(void)
{
    static pthread_once_t atfork_once = PTHREAD_ONCE_INIT;
    pthread_once(&atfork_once, memctrlc_atfork_once_register);
    pthread_mutex_lock(&signal_thread_lock);
    if (signal_thread_pid != getpid()) {
        for (int slot = 0; slot < SLOT_COUNT; ++slot)
            memctrlc_signal_thread_create(slot);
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

/* The terminal settings the prompt changed, while it waits for its answer:
 * a process that ends meanwhile (a SIGTERM does not wait for the answer)
 * puts them back on its way out. */
static struct termios prompt_saved;
static atomic_int prompt_switched = 0;
/* Two prompts (SIGINT and SIGTERM may both ask) take turns at the terminal. */
static pthread_mutex_t prompt_lock = PTHREAD_MUTEX_INITIALIZER;

static void prompt_restore_at_exit(void)
{
    if (atomic_load(&prompt_switched))
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &prompt_saved);
}

static void prompt_atexit_register(void)
{
    POOLBAY_ASSERT(0 == atexit(prompt_restore_at_exit));
}

int memctrlc_confirm_prompt_rtn(void *text)
{
    static pthread_once_t atexit_once = PTHREAD_ONCE_INIT;
    pthread_once(&atexit_once, prompt_atexit_register);
    pthread_mutex_lock(&prompt_lock);
    fputs(NULL != text ? (const char *)text : " Terminate? [y/N] ", stderr);
    if (!isatty(STDIN_FILENO)) {
        fprintf(stderr, "Resuming.%20s\n", "");
        pthread_mutex_unlock(&prompt_lock);
        return 0;
    }
    struct termios saved;
    const int have_saved = 0 == tcgetattr(STDIN_FILENO, &saved);
    if (have_saved) {
        struct termios raw = saved;
        raw.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        prompt_saved = saved;
        atomic_store(&prompt_switched, 1);
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    unsigned char c = 0;
    ssize_t n;
    do {
        n = read(STDIN_FILENO, &c, 1);
    } while (n < 0 && EINTR == errno);
    if (have_saved) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        atomic_store(&prompt_switched, 0);
    }
    int code = 0;
    if (1 == n && 'y' == tolower(c)) {
        fprintf(stderr, "Terminating.%20s\n", "");
        code = MEMCTRLC_CODE_SIGINT;
    } else {
        fprintf(stderr, "Resuming.%20s\n", "");
    }
    pthread_mutex_unlock(&prompt_lock);
    return code;
}

int memctrlc_reject_rtn(void *arg)
{
    (void)arg;
    return 0;
}
