/*
 * Keeps the sign-in token encrypted at rest with libsodium's secretbox, under a random key stored
 * in a private key file. protect_token loads the key, creating it on first use, encrypts the token
 * with a fresh nonce, and returns the prefix followed by base64 of the nonce, MAC and ciphertext.
 * unprotect_token reverses this, but it only loads the key, never creates one, and reports any
 * failure as none. Key bytes live in a KeyHolder, so they are wiped on every return path.
 */
#include "db/token_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/log.h"
#include "common/paths.h"
#include "db/private_dir.h"

namespace mx {
namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key bytes when it goes out of scope.
struct KeyHolder {
    Key key{};
    ~KeyHolder() { sodium_memzero(key.data(), key.size()); }
};

Status sodium_ready() {
    // sodium_init returns 0 on its first success and 1 when already initialised, so only a
    // negative result is a failure and it may run before each use.
    if (sodium_init() < 0) return err("libsodium could not be initialised");
    return {};
}

// Reads the key file; `missing` tells apart a key that was never made.
Status load_key(const fs::path& path, Key& key, bool* missing) {
    // O_NOFOLLOW makes a symbolic link at the key path fail instead of being read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Only ENOENT counts as missing. Any other failure, such as a denied read, is returned, so
        // no new key replaces the existing file.
        if (missing) *missing = (errno == ENOENT);
        return err(os_error_text(errno));
    }
    // The buffer is one byte longer than a key, so a longer file fills it and is rejected; only a
    // file of exactly the key size passes.
    unsigned char buf[crypto_secretbox_KEYBYTES + 1];
    size_t got = 0;
    for (;;) {
        ssize_t r = ::read(fd, buf + got, sizeof buf - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
        if (got == sizeof buf) break;
    }
    ::close(fd);
    bool ok = got == key.size();
    if (ok) std::copy(buf, buf + key.size(), key.begin());
    sodium_memzero(buf, sizeof buf);
    if (!ok) return err("the key file is damaged");
    return {};
}

// Creates the key once. It is written to a private temporary file first and linked into
// place, so a concurrent start never sees half a key and never replaces an existing one.
Status create_key(const fs::path& path) {
    MX_TRY(make_private_dir(path.parent_path()));
    KeyHolder k;
    randombytes_buf(k.key.data(), k.key.size());
    fs::path tmp = path;
    // The pid keeps two starting processes from sharing a temporary file. A leftover from an
    // earlier process with the same pid is removed first, since O_EXCL would refuse it.
    tmp += ".new-" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(os_error_text(errno));
    ssize_t w = ::write(fd, k.key.data(), k.key.size());
    int write_errno = errno;
    // The key is synced to disk before it is linked, so the final name never points at a key that
    // is not yet written.
    bool written = w == static_cast<ssize_t>(k.key.size()) && ::fsync(fd) == 0;
    if (!written && w >= 0) write_errno = errno ? errno : EIO;
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        return err(os_error_text(write_errno));
    }
    // link fails with EEXIST when another start put its key there first. That counts as success,
    // and the caller then loads the winner's key.
    int rc = ::link(tmp.c_str(), path.c_str());
    int link_errno = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && link_errno != EEXIST) return err(os_error_text(link_errno));
    return {};
}

Status load_or_create_key(Key& key) {
    MX_TRY_ASSIGN(fs::path path, token_key_path());
    bool missing = false;
    Status loaded = load_key(path, key, &missing);
    if (loaded || !missing) return loaded;
    // The key is read back from the file rather than kept from create_key, so a start that lost
    // the link race uses the key that won.
    MX_TRY(create_key(path));
    return load_key(path, key, nullptr);
}

}  // namespace

Result<fs::path> token_key_path() {
    // XDG_DATA_HOME is used only when it is set to an absolute path; otherwise the key lives under
    // ~/.local/share.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
        return fs::path(x) / "murmelix" / "token.key";
    MX_TRY_ASSIGN(fs::path home, home_dir());
    return home / ".local" / "share" / "murmelix" / "token.key";
}

Result<std::string> protect_token(std::string_view plain) {
    auto fail = [](const std::string& why) { return err("could not protect auth_token: " + why); };
    if (auto s = sodium_ready(); !s) return fail(s.error());
    KeyHolder k;
    if (auto s = load_or_create_key(k.key); !s) return fail(s.error());

    // The layout is nonce, then MAC, then ciphertext; for example, a 10-byte token gives 24 + 16 +
    // 10 = 50 bytes.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   plain.size());
    unsigned char* nonce = box.data();
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          k.key.data());

    const int variant = sodium_base64_VARIANT_ORIGINAL;
    // The encoded length includes a terminating NUL: 50 bytes give 68 base64 characters plus one,
    // so 69.
    std::string b64(sodium_base64_encoded_len(box.size(), variant), '\0');
    sodium_bin2base64(b64.data(), b64.size(), box.data(), box.size(), variant);
    b64.resize(b64.size() - 1);  // the terminator
    return std::string(kProtectedPrefix) + b64;
}

std::optional<std::string> unprotect_token(std::string_view stored) {
    // A value without the prefix is taken as stored in the clear and is returned as it is.
    if (stored.substr(0, kProtectedPrefix.size()) != kProtectedPrefix) return std::string(stored);
    std::string_view b64 = stored.substr(kProtectedPrefix.size());
    if (b64.empty() || !sodium_ready()) return std::nullopt;

    std::vector<unsigned char> box(b64.size());
    size_t len = 0;
    if (sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Anything shorter than a nonce plus a MAC cannot be a box, and the lengths computed below
    // need at least that much.
    if (len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;

    KeyHolder k;
    auto path = token_key_path();
    // The key is only loaded here, so a missing key file means the token cannot be read.
    if (!path || !load_key(*path, k.key, nullptr)) return std::nullopt;

    const unsigned char* nonce = box.data();
    const unsigned char* cipher = nonce + crypto_secretbox_NONCEBYTES;
    size_t cipher_len = len - crypto_secretbox_NONCEBYTES;
    std::string plain(cipher_len - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), cipher,
                                   cipher_len, nonce, k.key.data()) != 0)
        return std::nullopt;
    return plain;
}

std::optional<std::string> plain_setting_value(std::string_view key, std::string value) {
    if (key != kAuthTokenKey) return value;
    return unprotect_token(value);
}

}  // namespace mx
