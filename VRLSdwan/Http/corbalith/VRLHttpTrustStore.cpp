/*
 * Fills OpenSSL certificate stores from PEM text and hands out counted references to one of two:
 * the built-in store, or a cached one holding the bundled roots plus those of an extra file. A
 * mutex covers both the choice and the rebuild, which happens when a path differs from the cached
 * one.
 */
#include "VRLSdwan/Http/corbalith/VRLHttpTrustStore.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "VRLSdwan/Http/corbalith/VRLCaBundle.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int addPemCertificates(X509_STORE* store, const char* bytes, size_t length) {
    if (store == nullptr || bytes == nullptr || length == 0) return 0;
    BIO* bio = BIO_new_mem_buf(bytes, static_cast<int>(length));
    if (bio == nullptr) return 0;
    int added = 0;
    // The loop ends at the first certificate that cannot be read, so those after it are not added.
    // The store takes its own reference, hence the free whether or not it accepted the
    // certificate.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    BIO_free(bio);
    // The reader leaves "no start line" behind after the last certificate.
    ERR_clear_error();
    return added;
}

VRLHttpTrustStore::VRLHttpTrustStore(X509_STORE* builtIn) : builtIn_(builtIn) {}

VRLHttpTrustStore::~VRLHttpTrustStore() {
    if (extra_) X509_STORE_free(extra_);
    if (builtIn_) X509_STORE_free(builtIn_);
}

X509_STORE* VRLHttpTrustStore::acquire(const std::string& extraRootCaFile) {
    vrl::LockGuard lk(mutex_);
    if (extraRootCaFile.empty()) {
        X509_STORE_up_ref(builtIn_);
        return builtIn_;
    }
    if (extra_ == nullptr || extraPath_ != extraRootCaFile) {
        X509_STORE* store = X509_STORE_new();
        // The cached store and path stay as they were, so the next call tries again.
        if (store == nullptr) {
            X509_STORE_up_ref(builtIn_);
            return builtIn_;
        }
        addPemCertificates(store, acca_bundle, acca_bundle_size > 0 ? acca_bundle_size - 1 : 0);
        const std::string pem = readWholeFile(extraRootCaFile);
        int n = addPemCertificates(store, pem.data(), pem.size());
        if (n == 0) VRL_LOGW("no root certificate could be read from %s", extraRootCaFile.c_str());
        // Drops only the cache's reference; connections holding the old store keep it alive.
        if (extra_) X509_STORE_free(extra_);
        extra_ = store;
        extraPath_ = extraRootCaFile;
    }
    X509_STORE_up_ref(extra_);
    return extra_;
}
