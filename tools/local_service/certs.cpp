/*
 * Creates a small certificate authority and a loopback server certificate signed by it, and keeps
 * them as PEM files in a state directory. ensure_certificates drives everything: it makes the
 * directory, fills in the paths and returns early when the files on disk still pass
 * existing_pair_usable. Otherwise it generates two keys, builds the CA first because the server
 * certificate takes its issuer name and key identifier from it, and writes three files. Helpers
 * report failure by a false or null result; text for the caller comes from errno or from OpenSSL's
 * error queue, which is cleared after use so that old entries do not surface later.
 */
#include "certs.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace local_service {
namespace {

// Used for both the CA and the server certificate, counted from the moment each is made.
constexpr long VALID_DAYS = 3650;

// Whoever trusts the CA (the README shows how, for the browser) trusts it for the loopback names
// the service answers on, and for nothing else should its key ever leak. The key is not kept
// either: it signs the server certificate once and is gone.
const char *const CA_NAME_CONSTRAINTS = "critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost";

struct PkeyFree { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509 *p) const { X509_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Takes the oldest entry of the queue, usually nearest the cause, and drops the rest. With an
// empty queue the result is just the given text.
std::string openssl_error(const std::string &what)
{
    const unsigned long code = ERR_get_error();
    char buf[256] = {0};
    if (code)
        ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return what + (code ? std::string(": ") + buf : std::string());
}

bool exists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates each missing parent in turn: for "/a/b" the prefixes are "" (skipped), "/a" and "/a/b".
// Mode 0700 applies only to directories made here; existing ones keep theirs.
bool make_dirs(const std::string &dir, std::string *error)
{
    std::string partial;
    size_t pos = 0;
    while (pos <= dir.size()) {
        const size_t next = dir.find('/', pos);
        partial = dir.substr(0, next == std::string::npos ? dir.size() : next);
        if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = partial + ": " + std::strerror(errno);
            return false;
        }
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so the final path is
    // checked once more. An empty dir fails here too.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + ": not a directory";
        return false;
    }
    return true;
}

PkeyPtr new_key()
{
    return PkeyPtr(EVP_EC_gen("P-256"));
}

// Builds an extension from OpenSSL's config syntax and appends it. The context lets values refer
// to the certificates: "hash" digests the subject's public key, and "keyid:always" copies the
// issuer's key identifier, so both must already be in place when this is called.
bool add_ext(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
    X509_EXTENSION_free(ext);
    return ok;
}

bool set_random_serial(X509 *cert)
{
    BIGNUM *bn = BN_new();
    if (!bn)
        return false;
    // With 127 bits the number fits 16 bytes with the top bit clear, so its encoding needs no
    // extra sign byte.
    bool ok = BN_rand(bn, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1;
    if (ok) {
        // Converts into the certificate's own serial object, which is why the result is not freed
        // here.
        ASN1_INTEGER *serial = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
        ok = serial != nullptr;
    }
    BN_free(bn);
    return ok;
}

// Builds and signs one certificate. A null issuer means self-signed, in which case issuer_key must
// be the private half of key. Any failing step returns null and frees the partial certificate.
X509Ptr new_cert(EVP_PKEY *key, const char *common_name, X509 *issuer, EVP_PKEY *issuer_key,
                 bool is_ca)
{
    X509Ptr cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get()))
        return nullptr;
    // Starting an hour in the past lets a client whose clock runs slightly behind accept the
    // certificate at once.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), VALID_DAYS, 0, nullptr))
        return nullptr;
    X509_NAME *name = X509_get_subject_name(cert.get());
    const auto *org = reinterpret_cast<const unsigned char *>("Tavrix Local Service");
    const auto *cn = reinterpret_cast<const unsigned char *>(common_name);
    if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, org, -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) != 1)
        return nullptr;
    // When self-signed, the subject is copied into the issuer field, so the name entries above
    // must be complete by now.
    X509 *signer = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
        X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;

    bool ok = add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (is_ca) {
        // pathlen:0 lets this CA sign end certificates but no further CAs.
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             add_ext(cert.get(), signer, NID_name_constraints, CA_NAME_CONSTRAINTS);
    } else {
        // The alternative names must stay within CA_NAME_CONSTRAINTS, or clients that enforce the
        // constraints reject the server certificate.
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
             add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field and extension; a change
    // afterwards would invalidate it.
    if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

// Written next to its final name and renamed, so a reader never sees half a file.
bool write_pem(const std::string &path, bool secret, const std::function<bool(FILE *)> &write,
               std::string *error)
{
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0) {
        *error = temp + ": " + std::strerror(errno);
        return false;
    }
    // From here the stream owns the descriptor, and fclose closes both. Only when fdopen fails
    // must fd be closed by hand.
    FILE *file = ::fdopen(fd, "w");
    if (!file) {
        *error = temp + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    const bool wrote = write(file);
    // Buffered data may reach the disk only now, so a full disk can show up first as a failing
    // fclose. It runs even after a failed write, to release the stream.
    const bool closed = std::fclose(file) == 0;
    if (!wrote || !closed) {
        *error = wrote ? temp + ": " + std::strerror(errno) : openssl_error(temp);
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        *error = path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

X509Ptr read_cert(const std::string &path)
{
    FILE *file = std::fopen(path.c_str(), "r");
    if (!file)
        return nullptr;
    X509Ptr cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    // A file that is not PEM gives null and leaves errors queued, which would otherwise turn up in
    // a later openssl_error message.
    ERR_clear_error();
    return cert;
}

// Files left by an earlier run are kept when the server certificate really comes from that CA.
bool existing_pair_usable(const CertPaths &paths)
{
    if (!exists(paths.ca_cert) || !exists(paths.server_cert) || !exists(paths.server_key))
        return false;
    X509Ptr ca = read_cert(paths.ca_cert);
    X509Ptr server = read_cert(paths.server_cert);
    if (!ca || !server)
        return false;
    // Borrowed from ca: it must not be freed, nor used after ca is gone.
    EVP_PKEY *ca_key = X509_get0_pubkey(ca.get());
    // A CA of an earlier version, without name constraints, is replaced.
    int critical = 0;
    void *constraints = X509_get_ext_d2i(ca.get(), NID_name_constraints, &critical, nullptr);
    NAME_CONSTRAINTS_free(static_cast<NAME_CONSTRAINTS *>(constraints));
    // Checks the signature itself rather than comparing issuer names. The null time stands for
    // now, and an unreadable expiry date compares as 0, which counts as unusable.
    const bool ok = ca_key && constraints && critical == 1 && X509_verify(server.get(), ca_key) == 1 &&
                    X509_cmp_time(X509_get0_notAfter(server.get()), nullptr) > 0;
    ERR_clear_error();
    return ok;
}

} // namespace

bool ensure_certificates(const std::string &state_dir, CertPaths *paths, std::string *error)
{
    if (!make_dirs(state_dir, error))
        return false;
    // The paths are filled in before the reuse check, so the caller gets them for kept files as
    // well as new ones.
    paths->ca_cert = state_dir + "/ca.pem";
    paths->server_cert = state_dir + "/server.pem";
    paths->server_key = state_dir + "/server-key.pem";
    // Earlier versions kept the CA's key here.
    ::unlink((state_dir + "/ca-key.pem").c_str());
    if (existing_pair_usable(*paths))
        return true;

    PkeyPtr ca_key = new_key();
    PkeyPtr server_key = new_key();
    if (!ca_key || !server_key) {
        *error = openssl_error("key generation failed");
        return false;
    }
    X509Ptr ca = new_cert(ca_key.get(), "Tavrix Local Service CA", nullptr, ca_key.get(), true);
    if (!ca) {
        *error = openssl_error("CA certificate failed");
        return false;
    }
    X509Ptr server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
    if (!server) {
        *error = openssl_error("server certificate failed");
        return false;
    }

    // The chain stops at the first file that fails, with *error set by that write. The CA's key
    // goes to none of them and is freed on return.
    return write_pem(paths->server_key, true,
                     [&](FILE *f) {
                         return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0,
                                                     nullptr, nullptr) == 1;
                     },
                     error) &&
           write_pem(paths->server_cert, false,
                     [&](FILE *f) { return PEM_write_X509(f, server.get()) == 1; }, error) &&
           write_pem(paths->ca_cert, false,
                     [&](FILE *f) { return PEM_write_X509(f, ca.get()) == 1; }, error);
}

} // namespace local_service
