/*
 * Builds a two-level certificate chain in memory with OpenSSL and writes it out as PEM.
 * make_test_pki first makes a root that signs itself, then a localhost leaf that names the root as
 * issuer and is signed with the root's key. The helpers wrap the C calls, and check turns the
 * failures passed to it into exceptions. Extensions have to be added before signing, because the
 * signature covers them. The root's private key is not written out, so no further leaf can be
 * signed after the call returns.
 */
#include "support/fake_tls.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace nk::test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, char const* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key generation");
    return key;
}

// The context tells OpenSSL which certificates a value such as "hash" or "keyid:always" is worked
// out from; a root passes itself as both subject and issuer.
void add_ext(X509* cert, X509* issuer, int nid, char const* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

Cert new_cert(char const* common_name, long serial, EVP_PKEY* key) {
    Cert cert(X509_new(), X509_free);
    check(cert != nullptr, "certificate");
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<unsigned char const*>(common_name), -1, -1, 0);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

void write_pem(std::filesystem::path const& path, auto writer) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "open output");
    bool const ok = writer(f);
    std::fclose(f);
    check(ok, "write PEM");
}

}  // namespace

TestPki make_test_pki(std::filesystem::path const& dir, std::string const& prefix,
                      std::string const& ca_name) {
    // Shared by all calls, so certificates of one issuer name do not repeat a serial: the first
    // call uses 1001 and 1002, the next 1003 and 1004.
    static long serial = 1000;
    Key ca_key = new_key();
    Cert ca = new_cert(ca_name.c_str(), ++serial, ca_key.get());
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign root");

    Key leaf_key = new_key();
    Cert leaf = new_cert("localhost", ++serial, leaf_key.get());
    X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
    add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(leaf.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // Copied from the root's subject key identifier, so the root must already have that extension.
    add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "sign leaf");

    TestPki pki{dir / (prefix + "ca.pem"), dir / (prefix + "server.pem"),
                dir / (prefix + "server.key")};
    write_pem(pki.ca_cert, [&](std::FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
    write_pem(pki.server_cert, [&](std::FILE* f) { return PEM_write_X509(f, leaf.get()) == 1; });
    // The null cipher leaves the key unencrypted, so it loads without a passphrase.
    write_pem(pki.server_key, [&](std::FILE* f) {
        return PEM_write_PrivateKey(f, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    return pki;
}

}  // namespace nk::test
