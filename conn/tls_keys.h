// The TLS server's certificate and private key: read from PEM files, or
// made for the device (EC P-256, self-signed) when both files are missing.
// Used by the TLS engine (conn/tls_session.cpp); speaks mbedTLS's types, so
// only code built with TLS includes it.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>

constexpr size_t kTlsFingerprintText = 96;  // 32 hex pairs, 31 colons, terminator

// Fills *cert (the chain the file holds, leaf first) and *key, both
// initialised by the caller, from certPath and keyPath. When both files are
// missing it first makes a key and a self-signed certificate for
// deviceName (an address or host name; nullptr or "" means the host name),
// writes them (missing folders 0700, the key 0600 by a temporary name and a
// rename, the certificate 0644) and logs one line naming them; `rng` draws
// the key and the serial number. Refuses, with one line naming the file and
// why: only one of the two present, a file it cannot read or that is not a
// regular file of at most 1 MiB, a key file group or others may read
// (mode & 077), a certificate or key it cannot parse (an encrypted key
// among them), a key that is not the certificate's. On success logs the
// leaf certificate's SHA-256 fingerprint line and returns true; false
// leaves TLS off.
bool tlsLoadCredentials(const char* certPath, const char* keyPath, const char* deviceName,
                        mbedtls_ctr_drbg_context* rng, mbedtls_x509_crt* cert, mbedtls_pk_context* key);

// The SHA-256 of der[0, len) as upper-case hex pairs joined by colons
// ("AB:CD:...", 95 characters).
void tlsFingerprint(const unsigned char* der, size_t len, char out[kTlsFingerprintText]);
