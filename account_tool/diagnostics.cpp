/*
 * Writes each diagnostic to standard error in two steps, prefix then message.
 */
#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>

// The prefix used until another is assigned.
const char *program_name = "user";

void print_error(const char *format, ...)
{
    std::fprintf(stderr, "%s: ", program_name);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}
