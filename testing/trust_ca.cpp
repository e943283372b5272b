// Installs a test CA (a DER certificate file) into the Root store of the
// Windows installation it runs in; under Wine that is the prefix's own, so
// signatures made with tools/make-test-pki chain to a trusted root there.
//
//   kz_trust_ca CERT.der
//
// Adding the same CA again changes nothing. Removing a certificate from
// this store does not last under Wine 8.0, so earlier test CAs stay there;
// tools/make-test-pki gives each CA a name of its own, since Wine trusts
// only one of several roots of the same name.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kz_trust_ca CERT.der\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<BYTE> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PCCERT_CONTEXT cert = der.empty() ? nullptr
                                      : CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                                     static_cast<DWORD>(der.size()));
    if (!cert) {
        std::fprintf(stderr, "kz_trust_ca: %ls is not a readable DER certificate\n", argv[1]);
        return 1;
    }
    CertFreeCertificateContext(cert);

    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                    CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!root) {
        std::fprintf(stderr, "kz_trust_ca: cannot open the Root store (0x%08lx)\n", GetLastError());
        return 1;
    }
    const BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(),
                                                        static_cast<DWORD>(der.size()),
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const DWORD error = GetLastError();
    CertCloseStore(root, 0);
    if (!added) {
        std::fprintf(stderr, "kz_trust_ca: adding the certificate failed (0x%08lx)\n", error);
        return 1;
    }
    return 0;
}
