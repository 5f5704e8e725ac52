// The TLS server's certificate and key at start-up: both missing makes them
// (modes, folder, names, the fingerprint line against the certificate's
// own DER), made ones load again unchanged, and every file that cannot be
// used leaves TLS off with one line naming it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "conn/tls_session.h"
#include "tests/support/harness.h"

namespace {

using testsupport::TempDir;

const char kFingerprintLine[] = "  TLS certificate SHA-256 fingerprint: ";

// What one tlsStart printed and returned.
struct Started {
    bool on;
    std::string output;
};

Started start(const std::string& cert, const std::string& key, const char* name = "camera.test") {
    Started r;
    {
        testsupport::OutputCapture capture;
        r.on = tlsStart(cert.c_str(), key.c_str(), name);
        r.output = capture.text();
    }
    return r;
}

// The fingerprints the output's fingerprint lines give.
std::vector<std::string> fingerprints(const std::string& output) {
    std::vector<std::string> found;
    for (const std::string& line : testsupport::lines(output)) {
        size_t at = line.find(kFingerprintLine);
        if (at != std::string::npos) found.push_back(line.substr(at + sizeof kFingerprintLine - 1));
    }
    return found;
}

// The SHA-256 of the first certificate in a PEM file, as the fingerprint line writes it.
std::string derSha256(const std::string& pemPath) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    std::string text;
    if (mbedtls_x509_crt_parse_file(&crt, pemPath.c_str()) == 0) {
        unsigned char hash[32];
        mbedtls_sha256_ret(crt.raw.p, crt.raw.len, hash, 0);
        char pair[4];
        for (int i = 0; i < 32; i++) {
            snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", hash[i]);
            text += pair;
        }
    }
    mbedtls_x509_crt_free(&crt);
    return text;
}

unsigned modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    chmod(path.c_str(), mode);
}

// A parsed certificate file, freed on leaving.
struct Certificate {
    explicit Certificate(const std::string& path) {
        mbedtls_x509_crt_init(&crt);
        ok = mbedtls_x509_crt_parse_file(&crt, path.c_str()) == 0;
    }
    ~Certificate() { mbedtls_x509_crt_free(&crt); }
    std::string subject() const {
        char text[256];
        return mbedtls_x509_dn_gets(text, sizeof text, &crt.subject) > 0 ? text : "";
    }
    std::string der() const { return std::string(reinterpret_cast<const char*>(crt.raw.p), crt.raw.len); }
    mbedtls_x509_crt crt;
    bool ok;
};

class TlsKeysTest : public ::testing::Test {
protected:
    void TearDown() override { tlsStop(); }
    TempDir dir_;
};

TEST_F(TlsKeysTest, BothMissingMakesAKeyAndCertificateThatLoadAgainUnchanged) {
    const std::string folder = dir_.file("etc/rtspd");
    const std::string cert = folder + "/cert.pem";
    const std::string key = folder + "/key.pem";
    const mode_t savedMask = umask(077);  // the certificate is 0644 whatever the umask
    Started made = start(cert, key);
    umask(savedMask);
    ASSERT_TRUE(made.on) << made.output;
    EXPECT_TRUE(tlsOn());
    EXPECT_EQ(testsupport::countOf(made.output, "TLS: made a new key " + key + " and a self-signed certificate " +
                                                    cert + " for camera.test"),
              1u)
        << made.output;
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(modeOf(cert), 0644u);
    EXPECT_FALSE(exists(key + ".new"));
    EXPECT_FALSE(exists(cert + ".new"));
    const std::vector<std::string> printed = fingerprints(made.output);
    ASSERT_EQ(printed.size(), 1u) << made.output;
    EXPECT_EQ(printed[0], derSha256(cert));
    EXPECT_EQ(printed[0].size(), 95u);

    // What was made: an EC P-256 key, a self-signed version 3 certificate
    // naming the device in its subject and its alternative name, valid from
    // 2000 to the end of 2049, with a positive 128-bit serial number.
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    ASSERT_EQ(mbedtls_pk_parse_keyfile(&pk, key.c_str(), nullptr), 0);
    EXPECT_EQ(mbedtls_pk_get_type(&pk), MBEDTLS_PK_ECKEY);
    EXPECT_EQ(mbedtls_pk_get_bitlen(&pk), 256u);
    mbedtls_pk_free(&pk);
    Certificate c(cert);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.subject(), "CN=camera.test, O=rtspd");
    EXPECT_EQ(c.crt.version, 3);
    EXPECT_EQ(c.crt.valid_from.year, 2000);
    EXPECT_EQ(c.crt.valid_to.year, 2049);
    EXPECT_EQ(c.crt.serial.len, 16u);
    EXPECT_EQ(c.crt.serial.p[0] & 0x80, 0);
    ASSERT_NE(c.crt.subject_alt_names.buf.p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.crt.subject_alt_names.buf.p),
                          c.crt.subject_alt_names.buf.len),
              "camera.test");

    // The next start loads them: nothing made, the same fingerprint.
    tlsStop();
    EXPECT_FALSE(tlsOn());
    Started again = start(cert, key);
    ASSERT_TRUE(again.on) << again.output;
    EXPECT_FALSE(testsupport::contains(again.output, "made a new key")) << again.output;
    EXPECT_EQ(fingerprints(again.output), printed);
}

TEST_F(TlsKeysTest, TheDeviceNameGoesIntoTheCertificateAsAnAddressOrHostName) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    struct Case {
        const char* name;        // given to tlsStart
        std::string subjectCn;   // in the certificate
        std::string altName;     // the subjectAltName entry's DER: tag, length, value
    };
    const std::string hostName = host[0] != '\0' ? host : "rtspd";
    const Case cases[] = {
        {"192.168.1.10", "192.168.1.10", std::string("\x87\x04\xC0\xA8\x01\x0A", 6)},
        {"fe80::1", "fe80::1", std::string("\x87\x10\xFE\x80", 4) + std::string(13, '\0') + "\x01"},
        {"", hostName, "\x82" + std::string(1, char(hostName.size())) + hostName},
        {nullptr, hostName, "\x82" + std::string(1, char(hostName.size())) + hostName},
        {"cam era,O=x", "cam-era-O-x", "\x82\x0B" "cam-era-O-x"},
    };
    std::vector<std::string> serials;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name == nullptr ? "(null)" : k.name);
        TempDir dir;
        Started made = start(dir.file("cert.pem"), dir.file("key.pem"), k.name);
        ASSERT_TRUE(made.on) << made.output;
        tlsStop();
        Certificate c(dir.file("cert.pem"));
        ASSERT_TRUE(c.ok);
        EXPECT_EQ(c.subject(), "CN=" + k.subjectCn + ", O=rtspd");
        EXPECT_NE(c.der().find(k.altName), std::string::npos);
        serials.push_back(std::string(reinterpret_cast<const char*>(c.crt.serial.p), c.crt.serial.len));
        for (size_t i = 0; i + 1 < serials.size(); i++) EXPECT_NE(serials[i], serials.back());
    }
}

// Files that cannot be used: TLS stays off, with one line that names the
// file, and nothing is made or changed.
TEST_F(TlsKeysTest, UnusableFilesLeaveTlsOffWithOneLineNamingTheFile) {
    // Two good pairs to take files from.
    const std::string certA = dir_.file("a-cert.pem"), keyA = dir_.file("a-key.pem");
    const std::string keyB = dir_.file("b-key.pem");
    ASSERT_TRUE(start(certA, keyA).on);
    tlsStop();
    ASSERT_TRUE(start(dir_.file("b-cert.pem"), keyB).on);
    tlsStop();
    const std::string goodCert = testsupport::readFile(certA);
    const std::string goodKey = testsupport::readFile(keyA);

    const std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem");
    struct Case {
        const char* name;
        std::string certText;  // "" : no such file
        std::string keyText;
        mode_t keyMode;
        std::string line;  // what the refusal says, after "TLS off: "
    };
    const std::string garbagePem = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    // A throwaway EC key encrypted with a password (PKCS#8, AES-128).
    const std::string encryptedKey =
        "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
        "MIHsMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAgFOTsCmcKU3gICCAAw\n"
        "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEAQIEEJKcqO7bqOE3N/BFIyp+qV0EgZAU\n"
        "b+obD5/znQHc0jZdJWf5QjMmw7HbxaoMeokh0tRpChrXCCGxevrEA9mgXjeCt3lV\n"
        "VZEjFwje1Tkl7ejwlMdOp9V3s3N/bpYJkRsaVI+H7OlhqZGF5FN1sJTCK5bxtdNd\n"
        "iak4wmfjzmg0tW3FGOww8hE6US9s/8PmCYfZpS7uILFCZx3NKNKMuPQIJoxxQC8=\n"
        "-----END ENCRYPTED PRIVATE KEY-----\n";
    const Case cases[] = {
        {"only the certificate", goodCert, "", 0600, "the key " + key + " is missing but the certificate " + cert},
        {"only the key", "", goodKey, 0600, "the certificate " + cert + " is missing but the key " + key},
        {"key readable by the group", goodCert, goodKey, 0640,
         "the key file " + key + " may be read by group or others (mode 0640): make it 0600"},
        {"key readable by others", goodCert, goodKey, 0604, "the key file " + key + " may be read by group or others (mode 0604)"},
        {"key and certificate of two pairs", goodCert, testsupport::readFile(keyB), 0600,
         "the key " + key + " is not the key of the certificate " + cert},
        {"malformed certificate", garbagePem, goodKey, 0600, "the certificate " + cert + " cannot be used: "},
        {"malformed key", goodCert, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", 0600,
         "the key " + key + " cannot be used: "},
        {"empty certificate", std::string(1, '\n'), goodKey, 0600, "the certificate " + cert + " cannot be used: "},
        {"encrypted key", goodCert, encryptedKey, 0600,
         "the key " + key + " cannot be used: it is encrypted (the server needs it without a password)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(cert.c_str());
        unlink(key.c_str());
        if (!c.certText.empty()) writeFile(cert, c.certText, 0644);
        if (!c.keyText.empty()) writeFile(key, c.keyText, c.keyMode);
        Started r = start(cert, key);
        EXPECT_FALSE(r.on);
        EXPECT_FALSE(tlsOn());
        EXPECT_EQ(tlsSessionNew(0), nullptr);
        EXPECT_EQ(testsupport::countOf(r.output, "TLS off: "), 1u) << r.output;
        EXPECT_TRUE(testsupport::contains(r.output, "  TLS off: " + c.line)) << r.output;
        EXPECT_TRUE(fingerprints(r.output).empty());
        EXPECT_EQ(exists(cert), !c.certText.empty());
        EXPECT_EQ(exists(key), !c.keyText.empty());
        if (!c.keyText.empty()) {
            EXPECT_EQ(modeOf(key), unsigned(c.keyMode));
        }
    }
}

TEST_F(TlsKeysTest, AKeyThatIsNoRegularFileIsRefusedWithoutWaiting) {
    const std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem");
    ASSERT_TRUE(start(cert, key).on);
    tlsStop();
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
        unlink(key.c_str());
        rmdir(key.c_str());
        ASSERT_EQ(fifo ? mkfifo(key.c_str(), 0600) : mkdir(key.c_str(), 0700), 0);
        Started r = start(cert, key);  // a FIFO opened for reading would wait for a writer
        EXPECT_FALSE(r.on);
        EXPECT_TRUE(testsupport::contains(r.output, "  TLS off: the key " + key + " is not a regular file"))
            << r.output;
    }
}

TEST_F(TlsKeysTest, KeysThatCannotBeWrittenLeaveTlsOffAndNothingHalfMade) {
    const std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem");
    ASSERT_EQ(mkdir((key + ".new").c_str(), 0700), 0);  // in the way of the key's temporary name
    Started r = start(cert, key);
    EXPECT_FALSE(r.on);
    EXPECT_TRUE(testsupport::contains(r.output, "  TLS off: cannot write " + key + ": ")) << r.output;
    EXPECT_FALSE(exists(key));
    EXPECT_FALSE(exists(cert));
    EXPECT_FALSE(exists(cert + ".new"));
}

}  // namespace
