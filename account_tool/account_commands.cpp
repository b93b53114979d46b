#include "account_commands.h"
#include "account_file.h"
#include "diagnostics.h"

#include <cstdio>
#include <cstring>
#include <string>

int list_users(const char *name)
{
    // Entries go out in table order, texts as held in memory: drive letters
    // with their colon, the encrypted password in full.
    std::string line;
    for (const account_entry &e : accounts) {
        if (name != nullptr && e.name != name)
            continue;
        line.clear();
        append_account_line(line, e, drive_letters::as_held);
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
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
