/* Command-line option checks, called right after getopt_long returned. */
#define _GNU_SOURCE
#include "poolbay_internal.h"

#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <getopt.h>

#define REQUIRE_ARGS(argc, argv)                                                       \
    POOLBAY_ASSERT_TEXT(0 < (argc) && NULL != (argv) && NULL != *(argv),                 \
                        "0 < argc && NULL != argv && NULL != *argv")

void memgetopt_cmdnamestrip(int argc, char *const argv[], const char **cmd, size_t *len)
{
    (void)argc;
    POOLBAY_ASSERT(NULL != argv && NULL != *argv && NULL != cmd);
    const char *slash = strrchr(argv[0], '/');
    *cmd = NULL != slash ? slash + 1 : argv[0];
    if (NULL != len)
        *len = strlen(*cmd);
}

void memgetopt_usageerror(int argc, char *const argv[])
{
    REQUIRE_ARGS(argc, argv);
    const char *cmd;
    memgetopt_cmdnamestrip(argc, argv, &cmd, NULL);
    fprintf(stderr, "Try '%s --help' for more information.\n", cmd);
    exit(1);
}

const char *memgetopt_curoption(int argc, char *const argv[])
{
    REQUIRE_ARGS(argc, argv);
    /* "-c" and its terminator. */
    static char shortopt[3];
    /* "--name" of an option written as "--name=value". */
    static char longopt[128];

    if (optopt > 0 && optopt < 256) {
        shortopt[0] = '-';
        shortopt[1] = (char)optopt;
        shortopt[2] = '\0';
        return shortopt;
    }
    const int last = optind - 1;
    if (last < 0 || last >= argc || NULL == argv[last])
        return "";
    if (NULL != optarg) {
        /* The argument as a word of its own: the option is the word before. */
        if (optarg == argv[last] && last >= 1)
            return argv[last - 1];
        /* The argument attached to the option word: "-p100", "--priority=100". */
        const char *word = argv[last];
        if (optarg > word && optarg <= word + strlen(word)) {
            if (0 == strncmp(word, "--", 2)) {
                size_t n = (size_t)(optarg - word);
                if (n > 0 && '=' == word[n - 1])
                    --n;
                if (n >= sizeof longopt)
                    n = sizeof longopt - 1;
                memcpy(longopt, word, n);
                longopt[n] = '\0';
                return longopt;
            }
            shortopt[0] = '-';
            shortopt[1] = optarg[-1];
            shortopt[2] = '\0';
            return shortopt;
        }
        return word;
    }
    return argv[last];
}

int poolbay_internal_isinvalidnumber(const char *text, const char *end)
{
    if (end == text || '\0' != *end)
        return 1;
    if (NULL != strchr(text, '.'))
        return 0;
    const char *p = text;
    while (' ' == *p || '\t' == *p || '\n' == *p || '\v' == *p || '\f' == *p || '\r' == *p)
        ++p;
    if ('+' == *p || '-' == *p)
        ++p;
    /* A leading 0 is octal to strtol: refused, except 0 itself and 0x. */
    if ('0' == *p && !('\0' == p[1] || 'x' == p[1]))
        return 1;
    return 0;
}

static void argument_invalid(int argc, char *const argv[])
{
    fprintf(stderr, "Command Line Error Option Argument invalid: %s %s\n",
            memgetopt_curoption(argc, argv), NULL != optarg ? optarg : "");
    memgetopt_usageerror(argc, argv);
}

int64_t memgetopt_argcheckinteger(int argc, char *const argv[], int64_t min, int64_t max)
{
    REQUIRE_ARGS(argc, argv);
    const char *arg = NULL != optarg ? optarg : "";
    char *end = NULL;
    errno = 0;
    const long long value = strtoll(arg, &end, 0);
    /* A number out of the type's range comes back clamped: refuse it. */
    if (poolbay_internal_isinvalidnumber(arg, end) || ERANGE == errno || value < min || value > max)
        argument_invalid(argc, argv);
    return (int64_t)value;
}

double memgetopt_argcheckreal(int argc, char *const argv[], double min, double max)
{
    REQUIRE_ARGS(argc, argv);
    const char *arg = NULL != optarg ? optarg : "";
    char *end = NULL;
    errno = 0;
    const double value = strtod(arg, &end);
    /* NaN lies in no range; an overflowing number is refused too. */
    if (poolbay_internal_isinvalidnumber(arg, end) || (ERANGE == errno && isinf(value)) ||
        !(value >= min && value <= max))
        argument_invalid(argc, argv);
    return value;
}

int memgetopt_long(int argc, char *const argv[], const char *optstring,
                   const struct option *longopts, int *longindex)
{
    /* getopt_long sets optopt only for a bad option and otherwise hands back
     * the one of the last error: clear it for a good option, so the option
     * text is taken from the command line, not from an old error. */
    optopt = 0;
    const int c = getopt_long(argc, argv, optstring, longopts, longindex);
    if ('?' != c && ':' != c)
        optopt = 0;
    return c;
}
