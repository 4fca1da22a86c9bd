/* The runtime's assertion: always compiled, because several asserted
 * expressions are the system calls themselves. */
#include "poolbay.h"

#include <stdio.h>
#include <stdlib.h>

void poolbay_assert_fail(const char *text, const char *file, int line, const char *function)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file ? file : "?", line,
            function ? function : "?", text ? text : "?");
    fflush(stderr);
    abort();
}
