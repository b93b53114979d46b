#include "account_file.h"

#include "account_line.h"
#include "account_platform.h"
#include "diagnostics.h"
#include "escaped_text.h"

#include <string>
#include <vector>

namespace {

// Appends the line that the file holds for `e`, one of `table`'s entries,
// unless it is removed.
void append_file_line(std::string &out, const account_table &table, const account_entry &e)
{
    if (e.name.empty())
        return;
    if (e.line_as_written)
        append_line_as_written(out, e, table.extra_of(e));
    else
        append_account_line(out, e, line_form::file, table.extra_of(e));
}

} // namespace

std::string format_account_file(account_table &table)
{
    table.sort_by_uid();
    std::string out;
    for (const account_entry &e : table)
        append_file_line(out, table, e);
    return out;
}

int refuse_name_takeovers(const std::string &path, const account_table &table)
{
    if (table.name_takeovers == 0)
        return 0;
    // The load keeps no line numbers: the file, which the run's lock keeps
    // as it was, is read again to name the lines.
    text_buffer text;
    std::string error;
    std::vector<line_takeover> found;
    system_account zero = user_zero_record();
    account_entry first{zero.name, zero.password, static_cast<std::int32_t>(zero.uid),
                        static_cast<std::int32_t>(zero.gid), zero.comment, zero.home, zero.shell};
    if (read_whole_account_file(path, text, error))
        found = find_line_takeovers(std::string_view(text.data(), text.size()), first);
    // A few name the fault; a file of thousands of accounts that share
    // one uid would otherwise bury the advice.
    constexpr std::size_t shown = 3;
    for (std::size_t i = 0; i < found.size() && i < shown; ++i) {
        const line_takeover &t = found[i];
        print_error("%s: line %u (%s) shares uid %d with line %u (%s) and takes its place: a save would drop "
                    "line %u\n",
                    path.c_str(), t.by_line, escaped_text(t.by_name).c_str(), static_cast<int>(t.uid), t.line,
                    escaped_text(t.name).c_str(), t.line);
    }
    std::size_t count = found.empty() ? table.name_takeovers : found.size();
    if (found.size() > shown)
        print_error("%s: %zu more lines like these\n", path.c_str(), found.size() - shown);
    else if (found.empty())
        print_error("%s: %zu lines share a uid with a line of another name and take its place\n", path.c_str(),
                    count);
    print_error("nothing written: `--check' lists such lines; with --non-unique, accounts that share a uid "
                "are all kept\n");
    return -1;
}

int save_database(const std::string &path, account_table &table)
{
    if (refuse_name_takeovers(path, table) != 0)
        return -1;
    // The entries are written in uid order where they lie: a file of a
    // million accounts in that order but for a few lines would otherwise
    // have every entry moved.
    std::vector<index_run> order = table.order_by_uid();
    std::string error;
    file_replacement replacement;
    bool saved = replacement.begin(path, error);
    // The text goes out in pieces, so a large file is never held twice; of
    // 256 KiB, so that 10 MB take 40 writes rather than 150.
    std::string piece;
    constexpr std::size_t piece_size = 256 * 1024;
    for (auto run = order.begin(); saved && run != order.end(); ++run)
        for (std::size_t i = run->begin; saved && i != run->end; ++i) {
            append_file_line(piece, table, table[i]);
            if (piece.size() >= piece_size) {
                saved = replacement.write(piece, error);
                piece.clear();
            }
        }
    if (saved)
        saved = replacement.write(piece, error);
    if (saved)
        saved = replacement.commit(error);
    if (!saved) {
        print_error("cannot save %s: %s\n", path.c_str(), error.c_str());
        return -1;
    }
    return 0;
}
