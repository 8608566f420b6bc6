// A minisign key pair as the maker's release tooling has one, made afresh for a test: the public
// key in the form the updater is configured with, and detached signatures of packages.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <string_view>

namespace mx::test {

inline std::string b64(std::string_view bin) {
    std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                      bin.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// `sign` can also sign the package itself (alg "Ed") or name another key id, as forgeries do.
struct SigningKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    std::string id = std::string(8, '\0');
    SigningKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
        randombytes_buf(id.data(), id.size());
    }
    std::string pubkey() const {
        std::string rec = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
        return b64("untrusted comment: minisign public key 0123456789ABCDEF\n" + b64(rec) + "\n");
    }
    std::string sign(std::string_view data,
                     std::string trusted = "timestamp:1765790000\tfile:murmelix",
                     std::string alg = "ED", std::string key_id = "") const {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        unsigned char sig[crypto_sign_BYTES];
        if (alg == "ED")
            crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
        else
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size(), sk);
        const std::string s(reinterpret_cast<const char*>(sig), sizeof sig);
        std::string global_msg = s + trusted;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr,
                             reinterpret_cast<const unsigned char*>(global_msg.data()),
                             global_msg.size(), sk);
        return b64("untrusted comment: signature from minisign secret key\n" +
                   b64(alg + (key_id.empty() ? id : key_id) + s) + "\ntrusted comment: " + trusted +
                   "\n" + b64(std::string(reinterpret_cast<const char*>(global), sizeof global)) +
                   "\n");
    }
};

}  // namespace mx::test
