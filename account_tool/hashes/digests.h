#pragma once

#include <string>
#include <string_view>

// The one-round digests behind Dovecot's and nginx's scheme names ({SHA},
// {SSHA}, {PLAIN-MD5} ...) and Apache's $apr1$, made by libcrypto.
//
// libcrypto is opened on the first digest rather than linked: its
// relocations cost every run of user some 3 ms at start, and only -t,
// --check and --hashed on those schemes need it.
enum class digest_kind { md5, sha1, sha256, sha512 };

class digest {
public:
    explicit digest(digest_kind kind);
    ~digest();
    digest(const digest &) = delete;
    digest &operator=(const digest &) = delete;

    void add(std::string_view bytes);
    // The digest of what was added; "" when libcrypto could not be opened
    // or failed on the way, which no stored digest matches.
    [[nodiscard]] std::string result();

private:
    void *context = nullptr;
    bool ok = false;
};

// Whether a and b hold the same bytes, in a time that does not tell where
// they first differ.
[[nodiscard]] bool same_bytes(std::string_view a, std::string_view b);
