// Certificates read from DER and PEM (one node-opcua made among them) and refused when
// malformed; this application's own certificate, made on first use with every property a peer
// expects, inspected with OpenSSL directly, reused afterwards, never silently replaced; and the
// checks on a peer's certificate against a PKI folder the test fills: one row per rule, the
// certificate and the folder's contents set up as the row says and the verdict compared, then
// what an operator sees of it in the folder (rejected certificates, their names and number,
// trusting one by moving its file) and files that cannot be read.

#include "opcua/pki/checker.h"
#include "opcua/pki/issue.h"
#include "opcua/pki/owncertificate.h"
#include "opcua/security/openssl.h"
#include "tests/opcua/testbytes.h"
#include "tests/support/manualclock.h"

#include <QByteArray>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <tuple>

using namespace opcua::pki;
using opcua::ByteBuffer;
using opcua::ByteView;
using opcua::StatusCode;
namespace status = opcua::status;
namespace fs = std::filesystem;
using testbytes::concat;
using testbytes::fromQByteArray;

namespace {

TimePoint utc(int year, unsigned month, unsigned day)
{
    using namespace std::chrono;
    return sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day));
}

// An application certificate's contents, valid through 2026, for "urn:test:<name>".
CertificateProfile peerSpec(const std::string& name)
{
    CertificateProfile profile;
    profile.commonName = name;
    profile.organization = "Test";
    profile.applicationUri = "urn:test:" + name;
    profile.dnsNames = {"test-host"};
    profile.notBefore = utc(2026, 1, 1);
    profile.notAfter = utc(2027, 1, 1);
    return profile;
}

CertificateProfile caSpec(const std::string& name, TimePoint notAfter = utc(2035, 1, 1))
{
    CertificateProfile profile = peerSpec(name);
    profile.applicationUri.clear();
    profile.dnsNames.clear();
    profile.notBefore = utc(2025, 1, 1);
    profile.notAfter = notAfter;
    profile.basicConstraints = "critical,CA:TRUE";
    profile.keyUsage = "critical,keyCertSign,cRLSign";
    profile.extendedKeyUsage.clear();
    return profile;
}

// The DER encoding of an OpenSSL object, by its i2d_ function.
template <class Object, class Encode> ByteBuffer derOf(const Object* object, Encode encode)
{
    unsigned char* der = nullptr;
    const int length = encode(object, &der);
    ByteBuffer bytes(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return bytes;
}

// A revocation list of `ca` naming `revoked`, valid through 2026.
ByteBuffer revocationListDer(const Issuer& ca, const std::vector<Certificate>& revoked)
{
    using Crl = opcua::ssl::X509Crl;
    using Time = std::unique_ptr<ASN1_TIME, opcua::ssl::Deleter<ASN1_TIME_free>>;
    const Crl crl(X509_CRL_new());
    const Time thisUpdate(
        ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(utc(2026, 1, 1))));
    const Time nextUpdate(
        ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(utc(2027, 1, 1))));
    X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.certificate.x509()));
    X509_CRL_set1_lastUpdate(crl.get(), thisUpdate.get());
    X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get());
    for (const Certificate& certificate : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(certificate.x509()));
        X509_REVOKED_set_revocationDate(entry, thisUpdate.get());
        X509_CRL_add0_revoked(crl.get(), entry);
    }
    X509_CRL_sort(crl.get());
    X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256());
    return derOf(crl.get(), i2d_X509_CRL);
}

// The certificate changed by `change` and signed again with `key`: for what issueCertificate
// would never make.
template <class Change>
Certificate changed(const Certificate& certificate, const PrivateKey& key, Change change)
{
    const opcua::ssl::X509Ptr copy(X509_dup(certificate.x509()));
    change(copy.get());
    X509_sign(copy.get(), key.get(), EVP_sha256());
    return Certificate::fromDer(derOf(copy.get(), i2d_X509));
}

// PEM text made from DER by hand, not by the code under test.
ByteBuffer pemOf(const ByteBuffer& der, const char* label = "CERTIFICATE")
{
    QByteArray text = QByteArray("-----BEGIN ") + label + "-----\n";
    const QByteArray base64 =
        QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size()))
            .toBase64();
    for (qsizetype at = 0; at < base64.size(); at += 64)
        text += base64.mid(at, 64) + "\n";
    text += QByteArray("-----END ") + label + "-----\n";
    return ByteBuffer(text.begin(), text.end());
}

void writeFile(const fs::path& file, ByteView bytes)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

ByteBuffer readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return ByteBuffer(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The application certificate node-opcua made (make_nodeopcua_peer.js).
ByteBuffer nodeOpcuaPeerDer()
{
    return readFile(fs::path(PKI_TEST_DATA_DIR) / "nodeopcua-peer.der");
}

std::vector<std::string> fileNames(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const TimePoint kNow = utc(2026, 6, 1);

// The peer's certificate of a row.
enum class Leaf {
    SelfSigned,
    Expired,
    NotYetValid,
    WithoutKeyUsage,
    WithoutDataEncipherment,
    ClientOnly,
    ShortKey,
    AlteredSignature,
    UnknownCriticalExtension,
    Version1,
    CaSigned,
    CaSignedWithoutAuthorityKey, // names its CA by name only
    SignedByImpostor,            // by a CA of the trusted CA's name but another key
    SignedByExpiredCa,
    SignedByNonCa,
    NodeOpcua, // nodeopcua-peer.der
};

// Where a row puts things: each flag one file in the folder or one setting.
enum Setup : int {
    LeafTrusted = 1 << 0,            // trusted/certs/peer.der
    CaTrusted = 1 << 1,              // trusted/certs/ca.pem (the leaf's issuer, as PEM)
    CaInIssuers = 1 << 2,            // issuers/certs/ca.der
    CaSentByPeer = 1 << 3,           // after the leaf in the bytes the peer sends
    CrlRevokingLeaf = 1 << 4,        // trusted/crl/ca.crl naming the leaf
    CrlRevokingOther = 1 << 5,       // issuers/crl/ca.crl naming another certificate
    AnyPeer = 1 << 6,                // TrustMode::AnyPeer
    CrlRequired = 1 << 7,            // RevocationMode::Required
    ImpostorInIssuers = 1 << 8,      // issuers/certs/impostor.der, named as the leaf's issuer
    LaterCrlRevokingLeaf = 1 << 9,   // issuers/crl/later.crl naming the leaf, read after ca.crl
    ForgedCrlRevokingLeaf = 1 << 10, // trusted/crl/forged.crl naming the leaf, in the CA's name
                                     // but signed by the impostor
};

bool hasCriticalExtension(X509* x509, int nid)
{
    const X509_EXTENSION* extension = X509_get_ext(x509, X509_get_ext_by_NID(x509, nid, -1));
    return extension && X509_EXTENSION_get_critical(extension);
}

// A private key as PEM text, encrypted with `cipher` when one is given.
ByteBuffer keyPem(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr)
{
    const opcua::ssl::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, cipher, nullptr, 0, nullptr,
                             const_cast<char*>("secret"));
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    return ByteBuffer(text, text + length);
}

const ApplicationIdentity kPanel{"servo-panel", "Servo Panel", "urn:panel-host:servo-panel",
                                 "panel-host"};

} // namespace

class TestCertificates : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void readsACertificateNodeOpcuaMade();
    void refusesWhatItCannotRead_data();
    void refusesWhatItCannotRead();
    void makesTheApplicationCertificateOnFirstUse_data();
    void makesTheApplicationCertificateOnFirstUse();
    void neverReplacesOwnFilesSilently_data();
    void neverReplacesOwnFilesSilently();
    void checksEachRule_data();
    void checksEachRule();
    void keepsAnUntrustedCertificateUntilMovedToTrusted_data();
    void keepsAnUntrustedCertificateUntilMovedToTrusted();
    void keepsOnlyTheNewestRejectedCertificates();
    void skipsFilesItCannotUse_data();
    void skipsFilesItCannotUse();

private:
    Certificate selfSigned(const std::string& name) const
    {
        return issueCertificate(peerSpec(name), m_key);
    }
    Certificate makeLeaf(Leaf kind) const;
    const Issuer& issuerOf(Leaf kind) const
    {
        return kind == Leaf::SignedByExpiredCa ? m_expiredCa
               : kind == Leaf::SignedByNonCa   ? m_nonCa
                                               : m_ca;
    }
    CertificateChecker checker(int setup = 0, FolderLimits limits = {}) const
    {
        const CheckSettings settings{setup & AnyPeer ? TrustMode::AnyPeer : TrustMode::TrustList,
                                     setup & CrlRequired ? RevocationMode::Required
                                                         : RevocationMode::WhenListed};
        return CertificateChecker(PkiFolder(m_dir->path().toStdString(), limits), settings,
                                  m_clock);
    }
    fs::path folder(Store store) const
    {
        return PkiFolder(m_dir->path().toStdString()).path(store);
    }

    opcua::ManualClock m_clock{opcua::DateTime::fromTimePoint(kNow)};
    PrivateKey m_key = PrivateKey::generateRsa(2048);
    PrivateKey m_shortKey = PrivateKey::generateRsa(1024);
    PrivateKey m_caKey = PrivateKey::generateRsa(2048);
    Issuer m_ca{issueCertificate(caSpec("Plant CA"), m_caKey), m_caKey};
    Issuer m_expiredCa{issueCertificate(caSpec("Old CA", utc(2026, 2, 1)), m_caKey), m_caKey};
    // An application certificate that signs another as if it were a CA.
    Issuer m_nonCa{selfSigned("not a CA"), m_key};
    Issuer m_impostorCa{issueCertificate(caSpec("Plant CA"), m_key), m_key};
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCertificates::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestCertificates::readsACertificateNodeOpcuaMade()
{
    const ByteBuffer der = nodeOpcuaPeerDer();
    for (const Certificate& certificate :
         {Certificate::fromDer(der), parseCertificateFile(pemOf(der)).front()}) {
        QCOMPARE(certificate.der(), der);
        QCOMPARE(certificate.subjectName(), "CN=node-opcua peer, O=Test");
        QCOMPARE(certificate.commonName(), "node-opcua peer");
        QCOMPARE(certificate.applicationUri(), "urn:nodeopcua-peer:test");
        QCOMPARE(certificate.dnsNames(), std::vector<std::string>{"nodeopcua-peer"});
        QCOMPARE(certificate.keyBits(), 2048);
        QVERIFY(certificate.notBefore() == utc(2025, 1, 1));
        QVERIFY(certificate.notAfter() == utc(2054, 12, 25));
        // As `openssl x509 -fingerprint -sha1` prints it.
        QCOMPARE(certificate.thumbprintHex(), "a237e0dfa621b0ba046c576f28c97510e4b93237");
        QVERIFY(certificate.isSelfIssued());
    }
    // A PEM file with two blocks and text around them, as bundles are.
    const ByteBuffer bundle =
        concat({fromQByteArray("# peers\n"), pemOf(der), fromQByteArray("\n"), pemOf(der)});
    QCOMPARE(parseCertificateFile(bundle).size(), size_t(2));
}

void TestCertificates::refusesWhatItCannotRead_data()
{
    QTest::addColumn<bool>("key"); // read as a private key, else as a certificate file
    QTest::addColumn<ByteBuffer>("bytes");
    const ByteBuffer der = nodeOpcuaPeerDer();
    ByteBuffer nine;
    for (int i = 0; i < 9; ++i)
        nine = concat({nine, der});
    const ByteBuffer pem = pemOf(der);
    ByteBuffer damagedPem = pem;
    damagedPem[100] = '*';
    const opcua::ssl::Pkey ecKey(EVP_EC_gen("P-256"));

    QTest::newRow("empty") << false << ByteBuffer{};
    QTest::newRow("text") << false << fromQByteArray("not a certificate");
    QTest::newRow("DER cut short by one byte") << false << ByteBuffer(der.begin(), der.end() - 1);
    QTest::newRow("DER and one more byte") << false << concat({der, ByteBuffer{0x30}});
    QTest::newRow("DER length claiming 16 MiB")
        << false << ByteBuffer{0x30, 0x84, 0x01, 0x00, 0x00, 0x00};
    QTest::newRow("nine DER certificates") << false << nine;
    QTest::newRow("PEM with a broken character") << false << damagedPem;
    QTest::newRow("PEM without its end line") << false << ByteBuffer(pem.begin(), pem.end() - 30);
    QTest::newRow("PEM holding a private key only") << false << pemOf(der, "PRIVATE KEY");
    // Reading an encrypted key must fail at once: OpenSSL's default would wait for a pass
    // phrase typed at the terminal.
    QTest::newRow("encrypted key") << true << keyPem(m_shortKey.get(), EVP_aes_128_cbc());
    QTest::newRow("key not RSA") << true << keyPem(ecKey.get());
    QTest::newRow("key text")
        << true << fromQByteArray("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
}

void TestCertificates::refusesWhatItCannotRead()
{
    QFETCH(bool, key);
    QFETCH(ByteBuffer, bytes);
    const auto read = [&] {
        if (key)
            PrivateKey::fromPem(std::string(bytes.begin(), bytes.end()));
        else
            parseCertificateFile(bytes);
    };
    QCOMPARE(testbytes::failureOf(read), status::BadCertificateInvalid);
}

void TestCertificates::makesTheApplicationCertificateOnFirstUse_data()
{
    QTest::addColumn<TimePoint>("now");
    QTest::addColumn<TimePoint>("expires");
    using namespace std::chrono;
    QTest::newRow("an ordinary day") << utc(2026, 3, 1) + 12h << utc(2031, 3, 1) + 12h;
    QTest::newRow("a leap day") << utc(2028, 2, 29) + 12h << utc(2033, 2, 28) + 12h;
}

void TestCertificates::makesTheApplicationCertificateOnFirstUse()
{
    QFETCH(TimePoint, now);
    QFETCH(TimePoint, expires);
    const PkiFolder folder(m_dir->path().toStdString());
    const OwnCertificate own = loadOrCreateOwnCertificate(folder, kPanel, now);
    X509* x509 = own.certificate.x509();

    QCOMPARE(own.certificateFile, folder.path(Store::OwnCerts) / "servo-panel.der");
    QCOMPARE(own.keyFile, folder.path(Store::OwnPrivate) / "servo-panel.pem");
    QCOMPARE(readFile(own.certificateFile), own.certificate.der());
    QCOMPARE(fs::status(own.keyFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    QCOMPARE(fs::status(folder.path(Store::OwnPrivate)).permissions(), fs::perms::owner_all);

    QCOMPARE(X509_get_version(x509), long(X509_VERSION_3));
    QCOMPARE(X509_get_signature_nid(x509), NID_sha256WithRSAEncryption);
    QCOMPARE(EVP_PKEY_get_base_id(X509_get0_pubkey(x509)), EVP_PKEY_RSA);
    QCOMPARE(EVP_PKEY_get_bits(X509_get0_pubkey(x509)), 2048);
    QCOMPARE(X509_verify(x509, own.key.get()), 1);
    QCOMPARE(X509_NAME_cmp(X509_get_subject_name(x509), X509_get_issuer_name(x509)), 0);
    QCOMPARE(own.certificate.subjectName(), "CN=servo-panel, O=Servo Panel");
    // Read as node-opcua's certificate is read above.
    QCOMPARE(own.certificate.applicationUri(), "urn:panel-host:servo-panel");
    QCOMPARE(own.certificate.dnsNames(), std::vector<std::string>{"panel-host"});

    QVERIFY(hasCriticalExtension(x509, NID_basic_constraints));
    QVERIFY(!(X509_get_extension_flags(x509) & EXFLAG_CA));
    QVERIFY(hasCriticalExtension(x509, NID_key_usage));
    QCOMPARE(X509_get_key_usage(x509), uint32_t(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION |
                                                KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT));
    QCOMPARE(X509_get_extended_key_usage(x509), uint32_t(XKU_SSL_SERVER | XKU_SSL_CLIENT));
    const ASN1_OCTET_STRING* subjectKey = X509_get0_subject_key_id(x509);
    QVERIFY(subjectKey && ASN1_STRING_length(subjectKey) > 0);
    QCOMPARE(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(x509), subjectKey), 0);

    const opcua::ssl::Deleter<BN_free> freeNumber;
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509), nullptr);
    QVERIFY(!BN_is_negative(serial) && BN_num_bits(serial) > 64);
    freeNumber(serial);

    using namespace std::chrono;
    QVERIFY(own.certificate.notBefore() < now - 1h && own.certificate.notBefore() > now - 48h);
    QVERIFY(own.certificate.notAfter() == expires);

    // Used again as it is.
    const OwnCertificate again = loadOrCreateOwnCertificate(folder, kPanel, now + 24h);
    QVERIFY(again.certificate == own.certificate);
    QVERIFY(again.key.matches(own.certificate));
    // Another application gets another key and serial number.
    QTemporaryDir otherDir;
    const OwnCertificate other =
        loadOrCreateOwnCertificate(PkiFolder(otherDir.path().toStdString()), kPanel, now);
    QVERIFY(!other.key.matches(own.certificate));
    QVERIFY(ASN1_INTEGER_cmp(X509_get0_serialNumber(x509),
                             X509_get0_serialNumber(other.certificate.x509())) != 0);
}

void TestCertificates::neverReplacesOwnFilesSilently_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<StatusCode>("expected");
    QTest::addColumn<QString>("advice"); // in the error's description
    QTest::newRow("certificate cut short")
        << "cut certificate" << status::BadCertificateInvalid << "remove both";
    QTest::newRow("key not PEM") << "garble key" << status::BadCertificateInvalid << "remove both";
    QTest::newRow("key of another certificate")
        << "swap key" << status::BadCertificateInvalid << "remove both";
    QTest::newRow("certificate of another URI")
        << "change URI" << status::BadCertificateInvalid << "remove both";
    QTest::newRow("certificate without its key")
        << "remove key" << status::BadConfigurationError << "put the key back";
    QTest::newRow("key readable by its group")
        << "open key" << status::BadConfigurationError << "chmod 600";
    QTest::newRow("key folder open to others")
        << "open key folder" << status::BadConfigurationError << "chmod 700";
    QTest::newRow("trusted certificates others may write")
        << "open trusted/certs" << status::BadConfigurationError << "chmod go-w";
    QTest::newRow("issuers writable by the group")
        << "open issuers" << status::BadConfigurationError << "chmod go-w";
    // What an interrupted first use leaves: the key is kept and gets its certificate.
    QTest::newRow("key without its certificate") << "remove certificate" << status::Good << "";
}

void TestCertificates::neverReplacesOwnFilesSilently()
{
    QFETCH(QString, damage);
    QFETCH(StatusCode, expected);
    QFETCH(QString, advice);
    const PkiFolder folder(m_dir->path().toStdString());
    const TimePoint now = utc(2026, 3, 1);
    const OwnCertificate own = loadOrCreateOwnCertificate(folder, kPanel, now);
    ApplicationIdentity identity = kPanel;

    if (damage == "cut certificate")
        writeFile(own.certificateFile, ByteView(own.certificate.der()).first(200));
    else if (damage == "garble key")
        writeFile(own.keyFile, fromQByteArray("-----BEGIN PRIVATE KEY-----\ngarbage\n"));
    else if (damage == "swap key")
        writeFile(own.keyFile, fromQByteArray(QByteArray::fromStdString(m_shortKey.toPem())));
    else if (damage == "change URI")
        identity.applicationUri = "urn:new-host:servo-panel";
    else if (damage == "open key")
        fs::permissions(own.keyFile, fs::perms::group_read, fs::perm_options::add);
    else if (damage == "open key folder")
        fs::permissions(own.keyFile.parent_path(), fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
    else if (damage.startsWith("open "))
        fs::permissions(folder.root() / damage.mid(5).toStdString(),
                        damage.endsWith("certs") ? fs::perms::others_write : fs::perms::group_write,
                        fs::perm_options::add);
    else
        fs::remove(damage == "remove key" ? own.keyFile : own.certificateFile);
    const ByteBuffer certificateBefore = readFile(own.certificateFile);
    const ByteBuffer keyBefore = readFile(own.keyFile);

    const testbytes::Failure failure = testbytes::failure([&] {
        const OwnCertificate loaded = loadOrCreateOwnCertificate(folder, identity, now);
        QVERIFY(loaded.key.matches(loaded.certificate));
        QCOMPARE(loaded.key.toPem(), own.key.toPem());
    });
    QCOMPARE(failure.status, expected);
    if (expected.isBad()) {
        QVERIFY2(failure.text.contains(m_dir->path()), qPrintable(failure.text));
        QVERIFY2(failure.text.contains(advice), qPrintable(failure.text));
        QCOMPARE(readFile(own.certificateFile), certificateBefore);
        QCOMPARE(readFile(own.keyFile), keyBefore);
    }
}

Certificate TestCertificates::makeLeaf(Leaf kind) const
{
    CertificateProfile profile = peerSpec("servo-sim");
    switch (kind) {
    case Leaf::SelfSigned:
        break;
    case Leaf::Expired:
        profile.notAfter = utc(2026, 5, 31);
        break;
    case Leaf::NotYetValid:
        profile.notBefore = utc(2026, 6, 2);
        break;
    case Leaf::WithoutKeyUsage:
        profile.keyUsage.clear();
        break;
    case Leaf::WithoutDataEncipherment:
        profile.keyUsage = "critical,digitalSignature,nonRepudiation,keyEncipherment";
        break;
    case Leaf::ClientOnly:
        profile.extendedKeyUsage = "clientAuth";
        break;
    case Leaf::ShortKey:
        return issueCertificate(profile, m_shortKey);
    case Leaf::AlteredSignature: {
        ByteBuffer der = issueCertificate(profile, m_key).der();
        der.back() ^= 0x01; // the signature is the last field
        return Certificate::fromDer(der);
    }
    case Leaf::UnknownCriticalExtension:
        return changed(issueCertificate(profile, m_key), m_key, [](X509* x509) {
            X509_EXTENSION* comment =
                X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, "critical,hello");
            X509_add_ext(x509, comment, -1);
            X509_EXTENSION_free(comment);
        });
    case Leaf::Version1:
        return changed(issueCertificate(profile, m_key), m_key,
                       [](X509* x509) { X509_set_version(x509, X509_VERSION_1); });
    case Leaf::SignedByImpostor:
        return issueCertificate(profile, m_key, &m_impostorCa);
    case Leaf::CaSignedWithoutAuthorityKey:
        return changed(issueCertificate(profile, m_key, &m_ca), m_ca.key, [](X509* x509) {
            X509_EXTENSION_free(
                X509_delete_ext(x509, X509_get_ext_by_NID(x509, NID_authority_key_identifier, -1)));
        });
    case Leaf::CaSigned:
    case Leaf::SignedByExpiredCa:
    case Leaf::SignedByNonCa:
        return issueCertificate(profile, m_key, &issuerOf(kind));
    case Leaf::NodeOpcua:
        return Certificate::fromDer(nodeOpcuaPeerDer());
    }
    return issueCertificate(profile, m_key);
}

void TestCertificates::checksEachRule_data()
{
    QTest::addColumn<Leaf>("leaf");
    QTest::addColumn<int>("setup");
    QTest::addColumn<QString>("uri");    // announced by the peer
    QTest::addColumn<int>("maxKeyBits"); // allowed by the policy
    QTest::addColumn<StatusCode>("expected");
    auto row = [&](const char* name, Leaf leaf, int setup, StatusCode expected,
                   const QString& uri = "urn:test:servo-sim", int maxKeyBits = 4096) {
        QTest::newRow(name) << leaf << setup << uri << maxKeyBits << expected;
    };

    row("trusted self-signed", Leaf::SelfSigned, LeafTrusted, status::Good);
    row("untrusted self-signed", Leaf::SelfSigned, 0, status::BadCertificateUntrusted);
    row("any peer: untrusted self-signed", Leaf::SelfSigned, AnyPeer, status::Good);
    row("expired", Leaf::Expired, LeafTrusted, status::BadCertificateTimeInvalid);
    row("any peer: expired", Leaf::Expired, AnyPeer, status::BadCertificateTimeInvalid);
    row("not yet valid", Leaf::NotYetValid, LeafTrusted, status::BadCertificateTimeInvalid);
    // A URI forging a log line and running on for a kilobyte.
    row("another application URI", Leaf::SelfSigned, LeafTrusted, status::BadCertificateUriInvalid,
        "urn:test:x\n\x1b[2Kservo.opcua.client: connected to opc.tcp://forged" +
            QString(1000, 'x'));
    row("URI not known yet", Leaf::SelfSigned, LeafTrusted, status::Good, "");
    row("without key usage", Leaf::WithoutKeyUsage, LeafTrusted,
        status::BadCertificateUseNotAllowed);
    row("key usage without dataEncipherment", Leaf::WithoutDataEncipherment, LeafTrusted,
        status::BadCertificateUseNotAllowed);
    row("client certificate of a server", Leaf::ClientOnly, LeafTrusted,
        status::BadCertificateUseNotAllowed);
    row("key shorter than the policy allows", Leaf::ShortKey, LeafTrusted,
        status::BadCertificatePolicyCheckFailed);
    row("key longer than the policy allows", Leaf::SelfSigned, LeafTrusted,
        status::BadCertificatePolicyCheckFailed, "urn:test:servo-sim", 1024);
    row("altered signature", Leaf::AlteredSignature, LeafTrusted, status::BadCertificateInvalid);
    row("unknown critical extension", Leaf::UnknownCriticalExtension, LeafTrusted,
        status::BadCertificateInvalid);
    row("version 1", Leaf::Version1, LeafTrusted, status::BadCertificateInvalid);
    row("CA-signed, CA trusted", Leaf::CaSigned, CaTrusted, status::Good);
    row("CA-signed, CA in issuers, peer trusted", Leaf::CaSigned, LeafTrusted | CaInIssuers,
        status::Good);
    row("CA-signed, CA sent along, peer trusted", Leaf::CaSigned, LeafTrusted | CaSentByPeer,
        status::Good);
    row("CA-signed, CA only in issuers", Leaf::CaSigned, CaInIssuers,
        status::BadCertificateUntrusted);
    row("CA-signed, CA unknown", Leaf::CaSigned, LeafTrusted,
        status::BadCertificateChainIncomplete);
    row("any peer: CA-signed, CA unknown", Leaf::CaSigned, AnyPeer, status::Good);
    row("CA-signed, an impostor of the CA in issuers", Leaf::CaSigned,
        CaTrusted | ImpostorInIssuers, status::Good);
    row("CA named by name only, an impostor of the CA in issuers",
        Leaf::CaSignedWithoutAuthorityKey, CaTrusted | ImpostorInIssuers, status::Good);
    row("signed by an impostor of the trusted CA", Leaf::SignedByImpostor, CaTrusted,
        status::BadCertificateChainIncomplete);
    row("CA expired", Leaf::SignedByExpiredCa, CaTrusted, status::BadCertificateIssuerTimeInvalid);
    row("signed by a certificate that is no CA", Leaf::SignedByNonCa, CaTrusted,
        status::BadCertificateIssuerUseNotAllowed);
    row("revoked", Leaf::CaSigned, CaTrusted | CrlRevokingLeaf, status::BadCertificateRevoked);
    row("revocation list naming another", Leaf::CaSigned, CaTrusted | CrlRevokingOther,
        status::Good);
    row("revoked by the CA's second revocation list", Leaf::CaSigned,
        CaTrusted | CrlRevokingOther | LaterCrlRevokingLeaf, status::BadCertificateRevoked);
    row("revocation list in the CA's name forged", Leaf::CaSigned,
        CaTrusted | ForgedCrlRevokingLeaf, status::Good);
    row("revocation list required, only a forged one", Leaf::CaSigned,
        CaTrusted | ForgedCrlRevokingLeaf | CrlRequired, status::BadCertificateRevocationUnknown);
    row("revocation list required and missing", Leaf::CaSigned, CaTrusted | CrlRequired,
        status::BadCertificateRevocationUnknown);
    row("revocation list required and present", Leaf::CaSigned,
        CaTrusted | CrlRevokingOther | CrlRequired, status::Good);
    row("node-opcua's certificate trusted", Leaf::NodeOpcua, LeafTrusted, status::Good,
        "urn:nodeopcua-peer:test");
}

void TestCertificates::checksEachRule()
{
    QFETCH(Leaf, leaf);
    QFETCH(int, setup);
    QFETCH(QString, uri);
    QFETCH(int, maxKeyBits);
    QFETCH(StatusCode, expected);
    const Certificate peer = makeLeaf(leaf);
    const Issuer& ca = issuerOf(leaf);
    const std::tuple<int, Store, const char*, ByteBuffer> files[] = {
        {LeafTrusted, Store::TrustedCerts, "peer.der", peer.der()},
        {CaTrusted, Store::TrustedCerts, "ca.pem", pemOf(ca.certificate.der())},
        {CaInIssuers, Store::IssuerCerts, "ca.der", ca.certificate.der()},
        {ImpostorInIssuers, Store::IssuerCerts, "impostor.der", m_impostorCa.certificate.der()},
        {CrlRevokingLeaf, Store::TrustedCrl, "ca.crl", revocationListDer(ca, {peer})},
        {CrlRevokingOther, Store::IssuerCrl, "ca.crl",
         revocationListDer(ca, {selfSigned("other")})},
        {LaterCrlRevokingLeaf, Store::IssuerCrl, "later.crl", revocationListDer(ca, {peer})},
        {ForgedCrlRevokingLeaf, Store::TrustedCrl, "forged.crl",
         revocationListDer(m_impostorCa, {peer})},
    };
    for (const auto& [flag, store, name, bytes] : files)
        if (setup & flag)
            writeFile(folder(store) / name, bytes);
    ByteBuffer sent = peer.der();
    if (setup & CaSentByPeer)
        sent.insert(sent.end(), ca.certificate.der().begin(), ca.certificate.der().end());

    const PeerRequirements requirements{PeerRole::Server, uri.toStdString(), 2048, maxKeyBits};
    const CheckResult result = checker(setup).check(sent, requirements);
    QCOMPARE(result.status, expected);
    QVERIFY2(result.reason.empty() == expected.isGood(), result.reason.c_str());
    // What the peer wrote is quoted printable and short.
    if (expected == status::BadCertificateUriInvalid)
        QVERIFY2(result.reason.find("\"urn:test:x\\n\\x1b[2K") != std::string::npos,
                 result.reason.c_str());
    QVERIFY(std::none_of(result.reason.begin(), result.reason.end(),
                         [](char c) { return uint8_t(c) < 0x20; }));
    QVERIFY(result.reason.size() < 600);
    QVERIFY(result.skipped.empty());
    const bool kept = expected == status::BadCertificateUntrusted;
    QCOMPARE(fileNames(folder(Store::RejectedCerts)).size(), size_t(kept ? 1 : 0));
}

void TestCertificates::keepsAnUntrustedCertificateUntilMovedToTrusted_data()
{
    QTest::addColumn<QString>("commonName");
    QTest::addColumn<QString>("expected"); // the file name before " [thumbprint].der"
    const auto row = [](const char* name, const char* commonName, const char* expected) {
        QTest::newRow(name) << QString(commonName) << QString(expected);
    };
    row("plain", "servo-sim", "servo-sim");
    row("path", "../../etc/passwd", "_.._etc_passwd");
    row("dots only", "...", "certificate");
    row("no common name", "", "certificate");
    row("not ASCII", "Prüfstand 7", "Pr__fstand 7");
    row("shell characters", "a:b*c?|$(x)", "a_b_c___(x)");
}

// Kept under a name safe in a path and a shell, once: every reconnection attempt refuses it
// again and leaves the file as it is. The operator's move to trusted/certs needs no restart.
void TestCertificates::keepsAnUntrustedCertificateUntilMovedToTrusted()
{
    QFETCH(QString, commonName);
    QFETCH(QString, expected);
    CertificateProfile profile = peerSpec("servo-sim");
    profile.commonName = commonName.toStdString();
    const Certificate peer = issueCertificate(profile, m_key);
    const PeerRequirements requirements{PeerRole::Client, "urn:test:servo-sim"};
    const CertificateChecker pki = checker();

    const CheckResult refused = pki.check(peer.der(), requirements);
    const std::string name = expected.toStdString() + " [" + peer.thumbprintHex() + "].der";
    QCOMPARE(fileNames(folder(Store::RejectedCerts)), std::vector<std::string>{name});
    QCOMPARE(refused.rejectedFile, folder(Store::RejectedCerts) / name);
    QCOMPARE(readFile(refused.rejectedFile), peer.der());

    // Not written anew: a file written again would carry a new modification time.
    const auto written = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(refused.rejectedFile, written);
    QCOMPARE(pki.check(peer.der(), requirements).rejectedFile, refused.rejectedFile);
    QVERIFY(fs::last_write_time(refused.rejectedFile) == written);

    fs::rename(refused.rejectedFile, folder(Store::TrustedCerts) / name);
    const CheckResult accepted = pki.check(peer.der(), requirements);
    QCOMPARE(accepted.status, status::Good);
    QVERIFY(fileNames(folder(Store::RejectedCerts)).empty());
}

void TestCertificates::keepsOnlyTheNewestRejectedCertificates()
{
    const CertificateChecker pki = checker(0, FolderLimits{256, 1 << 20, 3});
    std::vector<std::string> kept;
    const auto start = fs::file_time_type::clock::now();
    for (int i = 0; i < 5; ++i) {
        const Certificate peer = selfSigned("peer " + std::to_string(i));
        const CheckResult result = pki.check(peer.der(), {});
        QCOMPARE(result.status, status::BadCertificateUntrusted);
        // Each a minute after the one before, whatever the file system's clock resolution.
        fs::last_write_time(result.rejectedFile, start + std::chrono::minutes(i));
        if (i >= 2)
            kept.push_back(result.rejectedFile.filename().string());
    }
    std::sort(kept.begin(), kept.end());
    QCOMPARE(fileNames(folder(Store::RejectedCerts)), kept);
}

void TestCertificates::skipsFilesItCannotUse_data()
{
    QTest::addColumn<QString>("file"); // under the PKI folder
    QTest::addColumn<ByteBuffer>("contents");
    QTest::addColumn<int>("copies"); // numbered after the name when more than one
    QTest::addColumn<int>("skipped");
    QTest::addColumn<QString>("expected"); // in the first skipped line
    const ByteBuffer der = selfSigned("spare").der();
    QTest::newRow("empty file") << "issuers/certs/empty.der" << ByteBuffer{} << 1 << 1
                                << "issuers/certs/empty.der";
    QTest::newRow("certificate among revocation lists")
        << "trusted/crl/peer.der" << der << 1 << 1 << "trusted/crl/peer.der";
    QTest::newRow("larger than 1 MiB")
        << "trusted/certs/huge.der" << ByteBuffer((1 << 20) + 1, 0x30) << 1 << 1 << "larger than";
    QTest::newRow("folder among certificates")
        << "trusted/certs/old/x.der" << der << 1 << 1 << "trusted/certs/old: not a file";
    // Only part of an endless folder is read: a notice, then each of the files read.
    QTest::newRow("more files than a folder may hold")
        << "issuers/certs/empty" << ByteBuffer{} << 300 << 1 + 256
        << "issuers/certs: more than 256 entries";
}

void TestCertificates::skipsFilesItCannotUse()
{
    QFETCH(QString, file);
    QFETCH(ByteBuffer, contents);
    QFETCH(int, copies);
    QFETCH(int, skipped);
    QFETCH(QString, expected);
    const Certificate peer = selfSigned("servo-sim");
    writeFile(folder(Store::TrustedCerts) / "peer.der", peer.der());
    for (int i = 0; i < copies; ++i)
        writeFile(fs::path(m_dir->path().toStdString()) /
                      (file.toStdString() + (copies > 1 ? std::to_string(i) : "")),
                  contents);

    const CheckResult result = checker().check(peer.der(), {PeerRole::Server, ""});
    QCOMPARE(result.status, status::Good);
    QCOMPARE(result.skipped.size(), size_t(skipped));
    QVERIFY2(result.skipped.front().find(expected.toStdString()) != std::string::npos,
             result.skipped.front().c_str());
}

QTEST_GUILESS_MAIN(TestCertificates)
#include "tst_certificates.moc"
