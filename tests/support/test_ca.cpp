/*
 * Builds a throwaway certificate chain in memory with OpenSSL and writes its root to disk. The
 * constructor drives the helpers in a fixed order: make a key, fill an unsigned certificate, add
 * extensions, sign, then turn the results into PEM. The CA comes first because the server
 * certificate takes its issuer name, key identifier and signature from it. A failed check throws,
 * so construction then leaves no object.
 */
#include "support/test_ca.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace korvane::test {

namespace {

// The free function is a template argument, so the deleter has no state and each handle is
// released by its matching OpenSSL call, also when check throws.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

bool is_ip_literal(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies the certificates that computed values need: "hash" is derived from the
    // subject's public key, "keyid" from the issuer's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(extension != nullptr, "extension");
    check(X509_add_ext(cert, extension, -1) == 1, "add extension");
    X509_EXTENSION_free(extension);
}

// Returns the certificate unsigned, so the caller can still add extensions. A null issuer makes it
// self-issued.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial within 127 bits, so its DER form needs no leading zero
    // byte: a first byte of 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    // Starting an hour in the past tolerates a small clock difference.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

std::string to_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the text is copied out before the BIO is
    // freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCa::TestCa(const std::vector<std::string>& server_hosts) {
    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "Korvane Test CA", nullptr);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the extensions.
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

    Key server_key = make_key();
    Cert server =
        make_cert(server_key.get(), server_hosts.empty() ? "localhost" : server_hosts.front(), ca.get());
    std::string names;
    for (const std::string& host : server_hosts) {
        if (!names.empty()) names += ",";
        names += (is_ip_literal(host) ? "IP:" : "DNS:") + host;
    }
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Needs the CA's subject key identifier, added above.
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (!names.empty()) add_extension(server.get(), ca.get(), NID_subject_alt_name, names);
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

    m_ca_cert_pem = to_pem(ca.get());
    m_server_cert_pem = to_pem(server.get());
    m_server_key_pem = to_pem(server_key.get());

    m_bundle_path = (m_directory.path() / "ca.pem").string();
    // The temporary stream closes at the end of this statement, so the file is written out before
    // the constructor returns.
    std::ofstream(m_bundle_path, std::ios::binary) << m_ca_cert_pem;
}

}  // namespace korvane::test
