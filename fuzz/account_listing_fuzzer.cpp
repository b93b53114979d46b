// Writes arbitrary bytes to a file and loads it the way `user` does: the
// load from disk, with its one-pass split of usual lines, must give the
// table that placing the lines one by one gives; and the listing written
// straight from the file's lines must be, byte for byte, the listing of
// that table, or nothing when it leaves the listing to the table.
//
// An input that starts with 0xFF is stretched, so that a small input can
// make the lines longer than a piece of either reading, and the files of
// many lines, that the readings cut: after the byte that says how much,
// the next two 0xFF bytes mark a segment that is repeated.

#include "account_file.h"
#include "account_listing.h"
#include "account_platform.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#define check(c) check_at((c), __LINE__)
void check_at(bool condition, int line)
{
    if (!condition)
        { std::fprintf(stderr, "check failed at line %d\n", line); std::abort(); }
}

// Large enough to cross the load's pieces of 1 MiB; no larger, as every
// byte is read a dozen times per input. Lines cost far more than bytes:
// enough of them to cross the listing's pieces of 128 KiB.
constexpr std::size_t most_stretched = std::size_t{5} << 18;
constexpr std::size_t most_stretched_lines = 8192;

std::string stretched(std::string_view input)
{
    if (input.size() < 2 || static_cast<unsigned char>(input[0]) != 0xFF)
        return std::string(input);
    // Up to about a million repeats, most counts giving far fewer, as
    // long inputs are slow: 128 Ki of them from 128 on.
    std::size_t count = static_cast<unsigned char>(input[1]);
    std::size_t repeats = count * count * count / 16 + 1;
    std::string_view rest = input.substr(2);
    auto open = rest.find('\xFF');
    auto close = open == std::string_view::npos ? open : rest.find('\xFF', open + 1);
    if (close == std::string_view::npos)
        return std::string(rest);
    std::string_view segment = rest.substr(open + 1, close - open - 1);
    if (segment.empty())
        repeats = 0;
    else
        repeats = std::min(repeats, most_stretched / segment.size());
    if (auto lines = static_cast<std::size_t>(std::count(segment.begin(), segment.end(), '\n')); lines != 0)
        repeats = std::min(repeats, most_stretched_lines / lines);
    std::string text;
    text.reserve(rest.size() + repeats * segment.size());
    text += rest.substr(0, open);
    for (std::size_t i = 0; i < repeats; ++i)
        text += segment;
    text += rest.substr(close + 1);
    return text;
}

// The file the inputs are written to, made once and removed at exit.
struct scratch_file {
    std::string directory;
    std::string path;
    int fd = -1;

    scratch_file()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/listing-fuzz.XXXXXX";
        check(mkdtemp(pattern.data()) != nullptr);
        directory = pattern;
        path = directory + "/accounts";
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        check(fd >= 0);
    }
    ~scratch_file()
    {
        ::close(fd);
        ::unlink(path.c_str());
        ::rmdir(directory.c_str());
    }

    void write(std::string_view text)
    {
        check(ftruncate(fd, 0) == 0);
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
            check(n > 0);
            done += static_cast<std::size_t>(n);
        }
    }
};

// What a call writes to stdout, taken from descriptor 1 itself: the
// listing writes through stdio, and libFuzzer may have sent 1 to /dev/null.
class stdout_capture {
public:
    stdout_capture() : fd(memfd_create("listing-fuzz-stdout", MFD_CLOEXEC)) { check(fd >= 0); }

    template <typename Call>
    std::string operator()(Call call)
    {
        check(std::fflush(stdout) == 0);
        int saved = ::dup(1);
        check(saved >= 0);
        check(::dup2(fd, 1) == 1);
        call();
        bool flushed = std::fflush(stdout) == 0;
        check(::dup2(saved, 1) == 1);
        ::close(saved);
        check(flushed);
        struct stat status;
        check(fstat(fd, &status) == 0);
        std::string printed(static_cast<std::size_t>(status.st_size), '\0');
        check(::pread(fd, printed.data(), printed.size(), 0) == static_cast<ssize_t>(printed.size()));
        check(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0);
        return printed;
    }

private:
    int fd;
};

// The entry's texts are views of `zero`'s.
account_entry first_entry(const system_account &zero)
{
    return {zero.name, zero.password, static_cast<std::int32_t>(zero.uid), static_cast<std::int32_t>(zero.gid),
            zero.comment, zero.home, zero.shell};
}

// The table's own listing, as `user -l` prints it when it has made one.
std::string listing_of(const account_table &table)
{
    std::string listing;
    for (const account_entry &e : table)
        append_account_line(listing, e, line_form::listing);
    return listing;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static scratch_file file;
    static stdout_capture capture;
    static const system_account zero = user_zero_record();
    static const account_entry first = first_entry(zero);

    std::string text = stretched(std::string_view(reinterpret_cast<const char *>(data), size));
    file.write(text);

    for (line_matching how : {line_matching::name_or_uid, line_matching::name_only}) {
        account_table loaded, placed;
        check(load_database(file.path, loaded, nullptr, how) == load_status::loaded);
        placed.reset(first);
        read_account_lines(text, placed, how);
        std::string listing = listing_of(loaded);
        check(listing == listing_of(placed));
        check(loaded.name_takeovers == placed.name_takeovers);

        unique_fd fd;
        struct stat opened;
        check(open_account_file(file.path, fd, opened) == load_status::loaded);
        file_listing result{};
        std::string printed = capture([&] { result = list_account_file(fd.get(), opened, first, how); });
        // Nothing writes the file while it is read.
        check(result == file_listing::listed || result == file_listing::lines_interact);
        check(printed == (result == file_listing::listed ? listing : std::string()));

        // `user -l`: the listing straight from the file, or the table's.
        account_table table;
        bool listed = false;
        load_status status = load_status::missing;
        printed = capture([&] { status = load_database(file.path, table, nullptr, how, &listed); });
        check(status == load_status::loaded);
        check(listed == (result == file_listing::listed));
        if (!listed)
            printed += listing_of(table);
        check(printed == listing);

        check(format_account_file(loaded) == format_account_file(placed));
    }
    return 0;
}
