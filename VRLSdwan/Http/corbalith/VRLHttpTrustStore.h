#pragma once
// The certificate stores the HTTP client hands to each TLS connection: the
// built-in roots, or, while VRLHttpSettings::extraRootCaFile is set, a store
// of the built-in roots plus that file's roots. Stores are only read once
// built; each connection takes its own reference.

#include <openssl/x509.h>

#include <string>

#include "VRLSdwan/Utils/VRLMutex.h"

class VRLHttpTrustStore {
public:
    // Takes ownership of `builtIn`.
    explicit VRLHttpTrustStore(X509_STORE* builtIn);
    ~VRLHttpTrustStore();
    VRLHttpTrustStore(const VRLHttpTrustStore&) = delete;
    VRLHttpTrustStore& operator=(const VRLHttpTrustStore&) = delete;

    // The store for a connection made now, with one reference for the caller.
    X509_STORE* acquire(const std::string& extraRootCaFile);

private:
    X509_STORE* builtIn_;
    vrl::Mutex mutex_;
    std::string extraPath_ VRL_GUARDED_BY(mutex_);
    X509_STORE* extra_ VRL_GUARDED_BY(mutex_) = nullptr;
};

// Adds every PEM certificate in `bytes` to `store`; returns how many the
// store accepted.
int addPemCertificates(X509_STORE* store, const char* bytes, size_t length);
