/*
 * Keeps the certificate file chosen by a test under a mutex, so trust_certificates and https
 * checks on other threads always read one consistent path.
 */
#include "common/http_testing.h"

#include <mutex>

namespace mx::http::testing {
namespace {
std::mutex g_m;
std::string g_pem_file;
}  // namespace

std::string trusted_certificates() {
    std::lock_guard<std::mutex> g(g_m);
    return g_pem_file;
}

void trust_certificates(std::string pem_file) {
    std::lock_guard<std::mutex> g(g_m);
    g_pem_file = std::move(pem_file);
}

}  // namespace mx::http::testing
