#include "conn/tls_keys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/asn1write.h>
#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/oid.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"

namespace {

constexpr size_t kMaxCredentialFile = 1 << 20;  // bytes; a chain of certificates is a few KB
constexpr size_t kMaxNameText = 63;             // characters of the device name in a made certificate
constexpr size_t kPemRoom = 4096;               // bytes: a P-256 key's PEM is ~230, its certificate's ~700

// mbedTLS's text for an error code.
std::string mbedtlsText(int code) {
    char text[128];
    mbedtls_strerror(code, text, sizeof text);
    return text;
}

// The device's name for a certificate made here: `deviceName`, else the
// host name, else "rtspd"; kept to characters of addresses and host names.
std::string certificateName(const char* deviceName) {
    char host[256] = "";
    const char* from = deviceName;
    if (from == nullptr || from[0] == '\0') {
        if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
        from = host[0] != '\0' ? host : "rtspd";
    }
    std::string name;
    for (const char* c = from; *c != '\0' && name.size() < kMaxNameText; c++) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                        *c == '.' || *c == '-' || *c == ':';
        name += ok ? *c : '-';
    }
    return name;
}

// The DER of a subjectAltName extension naming `name`: an iPAddress when it
// is an IPv4 or IPv6 address, else a dNSName. Written backwards into
// buf[0, size) as mbedTLS's ASN.1 writer does; *start gets where it begins.
// Returns its length, or a negative mbedTLS error.
int subjectAltName(const std::string& name, unsigned char* buf, size_t size, unsigned char** start) {
    unsigned char address[16];
    const unsigned char* value = reinterpret_cast<const unsigned char*>(name.data());
    size_t valueLen = name.size();
    unsigned char tag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2;  // dNSName
    if (inet_pton(AF_INET, name.c_str(), address) == 1) {
        value = address;
        valueLen = 4;
        tag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;  // iPAddress
    } else if (inet_pton(AF_INET6, name.c_str(), address) == 1) {
        value = address;
        valueLen = 16;
        tag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;
    }
    unsigned char* p = buf + size;
    int len = 0;
    int r;
    if ((r = mbedtls_asn1_write_raw_buffer(&p, buf, value, valueLen)) < 0) return r;
    len += r;
    if ((r = mbedtls_asn1_write_len(&p, buf, size_t(len))) < 0) return r;
    len += r;
    if ((r = mbedtls_asn1_write_tag(&p, buf, tag)) < 0) return r;
    len += r;
    if ((r = mbedtls_asn1_write_len(&p, buf, size_t(len))) < 0) return r;
    len += r;
    if ((r = mbedtls_asn1_write_tag(&p, buf, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)) < 0) return r;
    len += r;
    *start = p;
    return len;
}

// A self-signed certificate for `key` and `name`, as PEM into pem[0, size).
// Valid from 2000 until the end of 2049 (the last moment the short time
// form holds): a camera's clock may be anything when it first starts, and a
// certificate made then must not turn out to be "not yet valid" once the
// clock is set. A random positive 128-bit serial number.
// Returns 0 or an mbedTLS error.
int makeCertificate(mbedtls_pk_context* key, const std::string& name, mbedtls_ctr_drbg_context* rng,
                    unsigned char* pem, size_t size) {
    mbedtls_x509write_cert crt;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    int r = 0;
    do {
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
        mbedtls_x509write_crt_set_subject_key(&crt, key);
        mbedtls_x509write_crt_set_issuer_key(&crt, key);
        const std::string subject = "CN=" + name + ",O=rtspd";
        if ((r = mbedtls_x509write_crt_set_subject_name(&crt, subject.c_str())) != 0) break;
        if ((r = mbedtls_x509write_crt_set_issuer_name(&crt, subject.c_str())) != 0) break;
        unsigned char bytes[16];
        if ((r = mbedtls_ctr_drbg_random(rng, bytes, sizeof bytes)) != 0) break;
        bytes[0] = uint8_t((bytes[0] & 0x7F) | 0x40);  // positive, all 16 bytes significant
        if ((r = mbedtls_mpi_read_binary(&serial, bytes, sizeof bytes)) != 0) break;
        if ((r = mbedtls_x509write_crt_set_serial(&crt, &serial)) != 0) break;
        if ((r = mbedtls_x509write_crt_set_validity(&crt, "20000101000000", "20491231235959")) != 0) break;
        if ((r = mbedtls_x509write_crt_set_basic_constraints(&crt, 0, -1)) != 0) break;
        if ((r = mbedtls_x509write_crt_set_key_usage(&crt, MBEDTLS_X509_KU_DIGITAL_SIGNATURE)) != 0) break;
#if defined(MBEDTLS_SHA1_C)  // the identifier is a SHA-1 of the key; a lean mbedTLS may leave SHA-1 out
        if ((r = mbedtls_x509write_crt_set_subject_key_identifier(&crt)) != 0) break;
#endif
        unsigned char san[128];
        unsigned char* sanStart = nullptr;
        if ((r = subjectAltName(name, san, sizeof san, &sanStart)) < 0) break;
        if ((r = mbedtls_x509write_crt_set_extension(&crt, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                                     MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0, sanStart,
                                                     size_t(r))) != 0) {
            break;
        }
        r = mbedtls_x509write_crt_pem(&crt, pem, size, mbedtls_ctr_drbg_random, rng);
    } while (false);
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
    return r;
}

// Makes the folders above `path` that are missing, each 0700 (the key's
// folder is nobody else's business). False with errno set on failure.
bool makeFoldersFor(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Writes text (without its terminator) to a new file "<path>.new" of
// `mode`: created with O_EXCL after removing a leftover of that name (a
// symbolic link there is removed, never followed), written and synced. The
// caller renames it into place. False with errno set on failure.
bool writeNewFile(const std::string& temp, const unsigned char* text, mode_t mode) {
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;  // exactly `mode`, whatever the umask took
    const size_t len = strlen(reinterpret_cast<const char*>(text));
    for (size_t at = 0; ok && at < len;) {
        ssize_t n = write(fd, text + at, len - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else at += size_t(n);
    }
    ok = ok && fsync(fd) == 0;
    const int saved = errno;
    close(fd);
    if (!ok) {
        unlink(temp.c_str());
        errno = saved;
    }
    return ok;
}

// Makes and writes a new key and self-signed certificate. Logs one line,
// for success or for what failed.
bool makeCredentials(const char* certPath, const char* keyPath, const char* deviceName,
                     mbedtls_ctr_drbg_context* rng) {
    const std::string name = certificateName(deviceName);
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    unsigned char keyPem[kPemRoom];
    unsigned char certPem[kPemRoom];
    int r = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (r == 0) r = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key), mbedtls_ctr_drbg_random, rng);
    if (r == 0) r = mbedtls_pk_write_key_pem(&key, keyPem, sizeof keyPem);
    if (r == 0) r = makeCertificate(&key, name, rng, certPem, sizeof certPem);
    mbedtls_pk_free(&key);
    bool ok = false;
    if (r != 0) {
        logRtsp("  TLS off: cannot make a key and certificate: %s", mbedtlsText(r).c_str());
    } else {
        const std::string keyTemp = std::string(keyPath) + ".new";
        const std::string certTemp = std::string(certPath) + ".new";
        const char* failed = nullptr;
        if (!makeFoldersFor(keyPath)) failed = keyPath;
        else if (!makeFoldersFor(certPath)) failed = certPath;
        else if (!writeNewFile(keyTemp, keyPem, 0600)) failed = keyPath;
        else if (!writeNewFile(certTemp, certPem, 0644)) failed = certPath;
        else if (rename(certTemp.c_str(), certPath) != 0) failed = certPath;
        else if (rename(keyTemp.c_str(), keyPath) != 0) failed = keyPath;
        if (failed != nullptr) {
            logRtsp("  TLS off: cannot write %s: %s", failed, strerror(errno));
            unlink(keyTemp.c_str());
            unlink(certTemp.c_str());
        } else {
            logRtsp("  TLS: made a new key %s and a self-signed certificate %s for %s", keyPath, certPath,
                    name.c_str());
            ok = true;
        }
    }
    mbedtls_platform_zeroize(keyPem, sizeof keyPem);
    return ok;
}

// Reads a whole credential file into *out, followed by a terminator (the
// PEM parser wants one). Opens without blocking (a FIFO in the key's place
// must not hang the start-up) and checks what it opened, not the name.
// Logs the refusal and returns false.
bool readCredentialFile(const char* path, const char* what, bool secret, std::vector<unsigned char>* out) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        logRtsp("  TLS off: cannot read the %s %s: %s", what, path, strerror(errno));
        return false;
    }
    struct stat st;
    bool ok = false;
    if (fstat(fd, &st) != 0) {
        logRtsp("  TLS off: cannot read the %s %s: %s", what, path, strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        logRtsp("  TLS off: the %s %s is not a regular file", what, path);
    } else if (secret && (st.st_mode & 077) != 0) {
        logRtsp("  TLS off: the key file %s may be read by group or others (mode %04o): make it 0600", path,
                unsigned(st.st_mode & 07777));
    } else if (size_t(st.st_size) > kMaxCredentialFile) {
        logRtsp("  TLS off: the %s %s is larger than 1 MiB", what, path);
    } else {
        out->assign(size_t(st.st_size) + 1, 0);
        size_t at = 0;
        ok = true;
        while (at < out->size() - 1) {
            ssize_t n = read(fd, out->data() + at, out->size() - 1 - at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                logRtsp("  TLS off: cannot read the %s %s: %s", what, path, strerror(errno));
                ok = false;
                break;
            }
            if (n == 0) break;  // shorter than it was: parse what is there
            at += size_t(n);
        }
        out->resize(at + 1);
        (*out)[at] = 0;
    }
    close(fd);
    return ok;
}

bool missing(const char* path) {
    struct stat st;
    return stat(path, &st) != 0 && errno == ENOENT;
}

}  // namespace

void tlsFingerprint(const unsigned char* der, size_t len, char out[kTlsFingerprintText]) {
    unsigned char hash[32];
    mbedtls_sha256_ret(der, len, hash, 0);
    static const char kHex[] = "0123456789ABCDEF";
    char* p = out;
    for (size_t i = 0; i < sizeof hash; i++) {
        if (i > 0) *p++ = ':';
        *p++ = kHex[hash[i] >> 4];
        *p++ = kHex[hash[i] & 0xF];
    }
    *p = '\0';
}

bool tlsLoadCredentials(const char* certPath, const char* keyPath, const char* deviceName,
                        mbedtls_ctr_drbg_context* rng, mbedtls_x509_crt* cert, mbedtls_pk_context* key) {
    const bool noCert = missing(certPath);
    const bool noKey = missing(keyPath);
    if (noCert && noKey) {
        if (!makeCredentials(certPath, keyPath, deviceName, rng)) return false;
    } else if (noCert || noKey) {
        logRtsp("  TLS off: the %s %s is missing but the %s %s is there (give both, or neither to have new ones "
                "made)",
                noCert ? "certificate" : "key", noCert ? certPath : keyPath, noCert ? "key" : "certificate",
                noCert ? keyPath : certPath);
        return false;
    }

    std::vector<unsigned char> text;
    if (!readCredentialFile(certPath, "certificate", false, &text)) return false;
    int r = mbedtls_x509_crt_parse(cert, text.data(), text.size());
    if (r != 0) {
        logRtsp("  TLS off: the certificate %s cannot be used: %s", certPath,
                r > 0 ? "one of its certificates is malformed" : mbedtlsText(r).c_str());
        return false;
    }
    if (!readCredentialFile(keyPath, "key", true, &text)) return false;
    r = mbedtls_pk_parse_key(key, text.data(), text.size(), nullptr, 0);
    mbedtls_platform_zeroize(text.data(), text.size());
    if (r != 0) {
        logRtsp("  TLS off: the key %s cannot be used: %s", keyPath,
                r == MBEDTLS_ERR_PK_PASSWORD_REQUIRED ? "it is encrypted (the server needs it without a password)"
                                                      : mbedtlsText(r).c_str());
        return false;
    }
    if (mbedtls_pk_check_pair(&cert->pk, key) != 0) {
        logRtsp("  TLS off: the key %s is not the key of the certificate %s", keyPath, certPath);
        return false;
    }
    char fingerprint[kTlsFingerprintText];
    tlsFingerprint(cert->raw.p, cert->raw.len, fingerprint);
    logRtsp("  TLS certificate SHA-256 fingerprint: %s", fingerprint);
    return true;
}
