#include "digests.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <sodium.h>

namespace {

// The functions of libcrypto's that the digests use, looked up once.
struct libcrypto {
    EVP_MD_CTX *(*context_new)();
    void (*context_free)(EVP_MD_CTX *);
    int (*init)(EVP_MD_CTX *, const EVP_MD *, ENGINE *);
    int (*update)(EVP_MD_CTX *, const void *, size_t);
    int (*final)(EVP_MD_CTX *, unsigned char *, unsigned int *);
    const EVP_MD *(*kinds[4])();
};

template <typename function> bool look_up(void *library, const char *name, function &out)
{
    out = reinterpret_cast<function>(dlsym(library, name));
    return out != nullptr;
}

// The library the build was made against (its soname), or nullptr when it
// cannot be opened. Never closed: the digests may be asked for again.
const libcrypto *opened_libcrypto()
{
    static const libcrypto *const opened = [] () -> const libcrypto * {
        void *library = dlopen("libcrypto.so." OPENSSL_MSTR(OPENSSL_SHLIB_VERSION), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return nullptr;
        static libcrypto functions;
        bool found = look_up(library, "EVP_MD_CTX_new", functions.context_new)
                     && look_up(library, "EVP_MD_CTX_free", functions.context_free)
                     && look_up(library, "EVP_DigestInit_ex", functions.init)
                     && look_up(library, "EVP_DigestUpdate", functions.update)
                     && look_up(library, "EVP_DigestFinal_ex", functions.final)
                     && look_up(library, "EVP_md5", functions.kinds[0])
                     && look_up(library, "EVP_sha1", functions.kinds[1])
                     && look_up(library, "EVP_sha256", functions.kinds[2])
                     && look_up(library, "EVP_sha512", functions.kinds[3]);
        return found ? &functions : nullptr;
    }();
    return opened;
}

} // namespace

digest::digest(digest_kind kind)
{
    const libcrypto *crypto = opened_libcrypto();
    if (crypto == nullptr)
        return;
    EVP_MD_CTX *made = crypto->context_new();
    context = made;
    ok = made != nullptr && crypto->init(made, crypto->kinds[static_cast<int>(kind)](), nullptr) == 1;
}

digest::~digest()
{
    if (context != nullptr)
        opened_libcrypto()->context_free(static_cast<EVP_MD_CTX *>(context));
}

void digest::add(std::string_view bytes)
{
    ok = ok && opened_libcrypto()->update(static_cast<EVP_MD_CTX *>(context), bytes.data(), bytes.size()) == 1;
}

std::string digest::result()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ok = ok && opened_libcrypto()->final(static_cast<EVP_MD_CTX *>(context), out, &size) == 1;
    return ok ? std::string(reinterpret_cast<const char *>(out), size) : std::string();
}

bool same_bytes(std::string_view a, std::string_view b)
{
    // The length shows in the stored text anyway; the bytes are compared by
    // libsodium's comparison, whose time does not depend on where they differ.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}
