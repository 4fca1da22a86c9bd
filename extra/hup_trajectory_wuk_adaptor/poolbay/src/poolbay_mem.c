/* Named shared-memory segments, mapped and locked into memory. */
#include "poolbay.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

poolbay_id *poolbay_memopen(const char *name, uint32_t size)
{
    POOLBAY_ASSERT_TEXT(NULL != name && 0 != size, "NULL != name && 0 != size");

    while ('/' == *name)
        ++name;
    /* Two long names cut to the same prefix would silently share one
     * segment; refuse them instead. */
    if (strlen(name) > POOLBAY_MEMNAME_MAX) {
        errno = ENAMETOOLONG;
        return NULL;
    }

    poolbay_id *id = calloc(1, sizeof *id);
    POOLBAY_ASSERT(NULL != id);

    char objname[256];
    snprintf(objname, sizeof objname, "/%s", name);

    id->size = size;
    /* Owner and group only: the segments carry axis commands. */
    id->fd = shm_open(objname, O_RDWR | O_CREAT, POOLBAY_MEMMODE);
    if (id->fd < 0) {
        free(id);
        return NULL;
    }

    struct stat st;
    POOLBAY_ASSERT_TEXT(0 == fstat(id->fd, &st), "shm fstat");
    if (0 == st.st_size) {
        /* Just created (or created and never sized): sizing zero-fills it,
         * so a buffer in it reads as inactive until its subscriber starts. */
        POOLBAY_ASSERT_TEXT(0 == ftruncate(id->fd, (off_t)size), "shm ftruncate");
    } else if ((uint64_t)st.st_size != (uint64_t)size) {
        int saved = errno;
        close(id->fd);
        free(id);
        errno = saved ? saved : EINVAL;
        return NULL;
    }

    id->membase = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, id->fd, 0);
    POOLBAY_ASSERT(MAP_FAILED != id->membase);

    /* A real-time loop must never take a page fault on a segment. */
    POOLBAY_ASSERT_TEXT(0 == mlock(id->membase, size), "shm mlock");
    return id;
}

void *poolbay_membase(poolbay_id *id)
{
    POOLBAY_ASSERT(NULL != id);
    return id->membase;
}

void poolbay_memclose(poolbay_id *id)
{
    if (NULL == id)
        return;
    POOLBAY_ASSERT_TEXT(0 == munlock(id->membase, id->size), "munlock");
    POOLBAY_ASSERT_TEXT(0 == munmap(id->membase, id->size), "munlock");
    /* Closing the descriptor also drops an advisory lock taken on it. */
    POOLBAY_ASSERT_TEXT(0 == close(id->fd), "munlock");
    free(id);
}

int poolbay_memlock_exclusive(poolbay_id *id)
{
    POOLBAY_ASSERT(NULL != id);
    int ret;
    do {
        ret = flock(id->fd, LOCK_EX | LOCK_NB);
    } while (ret != 0 && errno == EINTR);
    return ret == 0 ? 0 : -1;
}
