// Certificates read from DER and PEM (one node-opcua made among them), refused when malformed,
// and this application's own certificate: made on first use with every property a peer
// expects, inspected here with OpenSSL directly, reused afterwards, never silently replaced.

#include "opcua/pki/owncertificate.h"
#include "tests/opcua/testbytes.h"
#include "tests/pki/testpki.h"
#include "tests/security/testcrypto.h"

#include <QTemporaryDir>
#include <QTest>
#include <openssl/pem.h>

using namespace testpki;
using testbytes::concat;
using testcrypto::statusOf;

namespace {

ByteBuffer bytesOf(const char* text)
{
    return testbytes::fromQByteArray(text);
}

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

class TestCertificate : public QObject
{
    Q_OBJECT

private slots:
    void readsACertificateNodeOpcuaMade();
    void refusesWhatItCannotRead_data();
    void refusesWhatItCannotRead();
    void makesTheApplicationCertificateOnFirstUse_data();
    void makesTheApplicationCertificateOnFirstUse();
    void neverReplacesOwnFilesSilently_data();
    void neverReplacesOwnFilesSilently();
};

void TestCertificate::readsACertificateNodeOpcuaMade()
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
    const ByteBuffer bundle = concat({bytesOf("# peers\n"), pemOf(der), bytesOf("\n"), pemOf(der)});
    QCOMPARE(parseCertificateFile(bundle).size(), size_t(2));
}

void TestCertificate::refusesWhatItCannotRead_data()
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
    const PrivateKey key = PrivateKey::generateRsa(1024);
    const opcua::ssl::Pkey ecKey(EVP_EC_gen("P-256"));

    QTest::newRow("empty") << false << ByteBuffer{};
    QTest::newRow("text") << false << bytesOf("not a certificate");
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
    QTest::newRow("encrypted key") << true << keyPem(key.get(), EVP_aes_128_cbc());
    QTest::newRow("key not RSA") << true << keyPem(ecKey.get());
    QTest::newRow("key text")
        << true << bytesOf("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
}

void TestCertificate::refusesWhatItCannotRead()
{
    QFETCH(bool, key);
    QFETCH(ByteBuffer, bytes);
    const auto read = [&] {
        if (key)
            PrivateKey::fromPem(std::string(bytes.begin(), bytes.end()));
        else
            parseCertificateFile(bytes);
    };
    QCOMPARE(statusOf(read), "BadCertificateInvalid");
}

void TestCertificate::makesTheApplicationCertificateOnFirstUse_data()
{
    QTest::addColumn<TimePoint>("now");
    QTest::addColumn<TimePoint>("expires");
    using namespace std::chrono;
    QTest::newRow("an ordinary day") << utc(2026, 3, 1) + 12h << utc(2031, 3, 1) + 12h;
    QTest::newRow("a leap day") << utc(2028, 2, 29) + 12h << utc(2033, 2, 28) + 12h;
}

void TestCertificate::makesTheApplicationCertificateOnFirstUse()
{
    QFETCH(TimePoint, now);
    QFETCH(TimePoint, expires);
    QTemporaryDir dir;
    const PkiFolder folder(dir.path().toStdString());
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

void TestCertificate::neverReplacesOwnFilesSilently_data()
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
    // What an interrupted first use leaves: the key is kept and gets its certificate.
    QTest::newRow("key without its certificate") << "remove certificate" << status::Good << "";
}

void TestCertificate::neverReplacesOwnFilesSilently()
{
    QFETCH(QString, damage);
    QFETCH(StatusCode, expected);
    QFETCH(QString, advice);
    QTemporaryDir dir;
    const PkiFolder folder(dir.path().toStdString());
    const TimePoint now = utc(2026, 3, 1);
    const OwnCertificate own = loadOrCreateOwnCertificate(folder, kPanel, now);
    ApplicationIdentity identity = kPanel;

    if (damage == "cut certificate")
        writeFile(own.certificateFile, ByteView(own.certificate.der()).first(200));
    else if (damage == "garble key")
        writeFile(own.keyFile, bytesOf("-----BEGIN PRIVATE KEY-----\ngarbage\n"));
    else if (damage == "swap key")
        writeFile(own.keyFile, testbytes::fromQByteArray(QByteArray::fromStdString(
                                   PrivateKey::generateRsa(1024).toPem())));
    else if (damage == "change URI")
        identity.applicationUri = "urn:new-host:servo-panel";
    else if (damage == "open key")
        fs::permissions(own.keyFile, fs::perms::group_read, fs::perm_options::add);
    else if (damage == "open key folder")
        fs::permissions(own.keyFile.parent_path(), fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
    else
        fs::remove(damage == "remove key" ? own.keyFile : own.certificateFile);
    const ByteBuffer certificateBefore = readFile(own.certificateFile);
    const ByteBuffer keyBefore = readFile(own.keyFile);

    std::string message;
    StatusCode status = status::Good;
    try {
        const OwnCertificate loaded = loadOrCreateOwnCertificate(folder, identity, now);
        QVERIFY(loaded.key.matches(loaded.certificate));
        QCOMPARE(loaded.key.toPem(), own.key.toPem());
    } catch (const opcua::Error& error) {
        status = error.status();
        message = error.what();
    }
    QCOMPARE(statusName(status), statusName(expected));
    if (expected.isBad()) {
        QVERIFY2(message.find(dir.path().toStdString()) != std::string::npos, message.c_str());
        QVERIFY2(message.find(advice.toStdString()) != std::string::npos, message.c_str());
        QCOMPARE(readFile(own.certificateFile), certificateBefore);
        QCOMPARE(readFile(own.keyFile), keyBefore);
    }
}

QTEST_GUILESS_MAIN(TestCertificate)
#include "tst_certificate.moc"
