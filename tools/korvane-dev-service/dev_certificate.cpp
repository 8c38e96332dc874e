/*
 * Builds a self-signed P-256 certificate and its key with OpenSSL, or hands back the pair already
 * on disk. The stored certificate is reused only if it names the storage host; otherwise a new
 * pair overwrites both files. Making one runs in a fixed order: fields and extensions first, then
 * the signature that covers them, then the key file and finally the certificate file.
 */
#include "dev_certificate.h"

#include "dev_attachments.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace korvane::devservice {
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

Result<void> add_extension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, which fits a self-signed one.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return Err("cannot make certificate extension " + value);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    return {};
}

// True when the certificate in `path` names `host`.
bool certificate_names(const std::string& path, const std::string& host) {
    std::unique_ptr<FILE, FileCloser> in(std::fopen(path.c_str(), "r"));
    if (!in) return false;
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(in.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    // X509_check_host gives 1 for a match, 0 for none and a negative value on error; comparing
    // with 1 makes an error count as not named.
    return cert && X509_check_host(cert.get(), host.c_str(), host.size(), 0, nullptr) == 1;
}

}  // namespace

Result<CertificateFiles> ensure_certificate(const std::string& dir, const std::string& host) {
    namespace fs = std::filesystem;
    CertificateFiles files{dir + "/dev-service-cert.pem", dir + "/dev-service-key.pem"};
    std::error_code ec;
    // The object storage is served under a host of its own; a pair made before it was is replaced.
    const std::string storage_host = DevAttachments::storage_host();
    if (fs::exists(files.certificate_path, ec) && fs::exists(files.key_path, ec) &&
        certificate_names(files.certificate_path, storage_host))
        return files;
    fs::create_directories(dir, ec);
    if (ec) return Err("cannot create " + dir + ": " + ec.message());

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) return Err("cannot make a key");
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::time(nullptr)));
    // Starts an hour in the past, so a client whose clock runs slightly behind still accepts a new
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()),
                               -1, -1, 0);
    // Issuer equal to subject marks the certificate as self-signed; the subject name must be
    // filled in before this copy.
    X509_set_issuer_name(cert.get(), name);
    TRY(add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
    TRY(add_extension(cert.get(), NID_ext_key_usage, "serverAuth"));
    // Clients match the host against these names rather than the CN, so a host served by this
    // listener has to be listed here.
    std::string san = "DNS:" + host + ",DNS:" + storage_host + ",DNS:localhost,IP:127.0.0.1,IP:::1";
    TRY(add_extension(cert.get(), NID_subject_alt_name, san));
    // Must follow the last change to the certificate, since the signature covers its fields and
    // extensions. The result is the signature's size, or 0 on failure.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Err("cannot sign the certificate");

    // Key first and the certificate last: a certificate file is only there once its key is.
    {
        // The inner scope closes the key file, and so flushes it, before the certificate file is
        // opened.
        std::unique_ptr<FILE, FileCloser> out(std::fopen(files.key_path.c_str(), "w"));
        if (!out || PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 0) {
            return Err("cannot write " + files.key_path);
        }
    }
    fs::permissions(files.key_path, fs::perms::owner_read | fs::perms::owner_write, ec);
    std::unique_ptr<FILE, FileCloser> out(std::fopen(files.certificate_path.c_str(), "w"));
    if (!out || PEM_write_X509(out.get(), cert.get()) == 0)
        return Err("cannot write " + files.certificate_path);
    return files;
}

}  // namespace korvane::devservice
