#include "account_commands.h"
#include "account_file.h"
#include "diagnostics.h"

#include <cstdio>
#include <cstring>
#include <string>

int list_users(const char *name)
{
    // Entries go out in table order, texts as held in memory: drive letters
    // with their colon, the encrypted password in full, an empty number as
    // the 0 it reads as, seven fields.
    // In pieces of about 64 KiB, so a large table costs few writes and is
    // never held twice. A failed write shows when the run flushes stdout.
    constexpr std::size_t piece_size = 65536;
    std::string piece;
    for (const account_entry &e : accounts) {
        if (name != nullptr && e.name != name)
            continue;
        append_account_line(piece, e, line_form::listing);
        if (piece.size() >= piece_size) {
            std::fwrite(piece.data(), 1, piece.size(), stdout);
            piece.clear();
        }
    }
    std::fwrite(piece.data(), 1, piece.size(), stdout);
    return 0;
}

int remove_user(const char *name)
{
    const account_entry *entry = accounts.find_by_name(name);
    if (entry == nullptr) {
        print_error("No such user `%s'\n", name);
        return -1;
    }
    // The entry keeps its place and uid, so the number stays taken for the
    // rest of the run; an empty name is never written.
    accounts.remove_entry(*entry);
    database_changed = true;
    return 0;
}
