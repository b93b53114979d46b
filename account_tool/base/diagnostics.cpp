/*
 * Prints a diagnostic in parts, with one file-wide pointer holding the current place in the input.
 */
#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>

const char *program_name = "user";

namespace {

const char *context = nullptr;

} // namespace

diagnostic_context::diagnostic_context(const char *where)
{
    // Only the pointer is kept: the text must outlive this object.
    context = where;
}

diagnostic_context::~diagnostic_context()
{
    context = nullptr;
}

void print_error(const char *format, ...)
{
    std::fprintf(stderr, "%s: ", program_name);
    if (context != nullptr)
        std::fprintf(stderr, "%s: ", context);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}
