#include "UpdateVerify.h"

#include <windows.h>
#include <wincrypt.h>
#include <softpub.h>
#include <wintrust.h>

#include <cstdio>

#ifndef GLOG_NO_ABBREVIATED_SEVERITIES
#define GLOG_NO_ABBREVIATED_SEVERITIES
#endif
#include <glog/logging.h>

#include "common.h"

namespace {

// What the signature of one file shows.
struct SignerInfo {
    LONG trust = 0;            // WinVerifyTrust's result
    DWORD chainError = 0;      // the signer's chain error status
    bool endsInRoot = false;   // the chain's last certificate is self-signed
    PCCERT_CONTEXT cert = nullptr;  // the signer certificate (owned)

    SignerInfo() = default;
    SignerInfo(const SignerInfo&) = delete;
    SignerInfo& operator=(const SignerInfo&) = delete;
    ~SignerInfo() {
        if (cert) {
            CertFreeCertificateContext(cert);
        }
    }
};

enum SignerState { SIGNER_GOOD, SIGNER_NONE, SIGNER_BAD_SIGNATURE, SIGNER_UNTRUSTED };

std::string Hex(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", value);
    return text;
}

bool IsNoSignature(LONG status) {
    // The first is what an unsigned PE file gives; the others come from
    // files that carry no subject WinVerifyTrust knows how to sign at all.
    return status == TRUST_E_NOSIGNATURE || status == TRUST_E_SUBJECT_FORM_UNKNOWN ||
           status == TRUST_E_PROVIDER_UNKNOWN;
}

bool CanOpen(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(file);
    return true;
}

// Runs WinVerifyTrust on `path` and reads the signer's certificate and
// chain from its provider data. Revocation is not checked: the machine may
// have no network, and the update comes from the configured server anyway.
SignerState ReadSigner(const std::wstring& path, SignerInfo* out) {
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();

    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    out->trust = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    // WinVerifyTrust alone is not enough: Wine 8.0 passes a SHA-256 chain
    // that ends in a root nobody trusts. The chain status it computes for
    // the signer is right, there and on Windows, so read it ourselves.
    if (out->trust == ERROR_SUCCESS) {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer =
            provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* leaf = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (leaf && leaf->pCert) {
            out->cert = CertDuplicateCertificateContext(leaf->pCert);
        }
        const CERT_CHAIN_CONTEXT* chain = signer ? signer->pChainContext : nullptr;
        if (chain) {
            out->chainError = chain->TrustStatus.dwErrorStatus;
            if (chain->cChain > 0) {
                const CERT_SIMPLE_CHAIN* last = chain->rgpChain[chain->cChain - 1];
                if (last->cElement > 0) {
                    const CERT_CHAIN_ELEMENT* top = last->rgpElement[last->cElement - 1];
                    out->endsInRoot = (top->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
                }
            }
        } else {
            // No chain to judge: take it as an incomplete one.
            out->chainError = CERT_TRUST_IS_PARTIAL_CHAIN;
        }
    }

    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    if (IsNoSignature(out->trust)) {
        return SIGNER_NONE;
    }
    if (out->trust != ERROR_SUCCESS || !out->cert) {
        return SIGNER_BAD_SIGNATURE;
    }
    if (out->chainError != CERT_TRUST_NO_ERROR || !out->endsInRoot) {
        return SIGNER_UNTRUSTED;
    }
    return SIGNER_GOOD;
}

// The same publisher: the same public key and the same subject name.
// Signing needs the key's private half, so a matching key already proves
// the publisher; the subject keeps the name it is known by. The whole
// certificate is not compared, so that a certificate re-issued for the
// same key (a renewal, with a new serial number and validity) still
// accepts updates from the builds signed with it.
bool SamePublisher(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return CertComparePublicKeyInfo(X509_ASN_ENCODING, &a->pCertInfo->SubjectPublicKeyInfo,
                                    &b->pCertInfo->SubjectPublicKeyInfo) &&
           CertCompareCertificateName(X509_ASN_ENCODING, &a->pCertInfo->Subject,
                                      &b->pCertInfo->Subject);
}

std::string SubjectOf(PCCERT_CONTEXT cert) {
    wchar_t name[256] = L"";
    CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
    return ToNarrow(name, CP_UTF8);
}

std::string Details(const SignerInfo& info) {
    return "WinVerifyTrust " + Hex(static_cast<unsigned long>(info.trust)) + ", chain status " +
           Hex(info.chainError) + (info.endsInRoot ? "" : ", no root");
}

UpdateVerifyResult Refuse(UpdateVerifyResult result, const std::wstring& path,
                          const std::string& details) {
    LOG(WARNING) << "Update refused: " << UpdateVerifyResultName(result) << ": "
                 << ToNarrow(path, CP_UTF8) << " (" << details << ")";
    return result;
}

}  // namespace

const char* UpdateVerifyResultName(UpdateVerifyResult result) {
    switch (result) {
    case UPDATE_VERIFY_OK:
        return "signed by the running executable's publisher";
    case UPDATE_VERIFY_NO_FILE:
        return "the downloaded file cannot be opened";
    case UPDATE_VERIFY_NOT_SIGNED:
        return "the downloaded file is not signed";
    case UPDATE_VERIFY_BAD_SIGNATURE:
        return "the downloaded file's signature does not verify";
    case UPDATE_VERIFY_UNTRUSTED_CHAIN:
        return "the downloaded file's signer does not chain to a trusted root";
    case UPDATE_VERIFY_OTHER_PUBLISHER:
        return "the downloaded file is signed by another publisher";
    case UPDATE_VERIFY_RUNNING_UNSIGNED:
        return "the running executable is not signed, so it accepts no update";
    case UPDATE_VERIFY_RUNNING_UNVERIFIED:
        return "the running executable's own signature does not verify";
    }
    return "unknown";
}

UpdateVerifyResult VerifyUpdateFileAgainst(const std::wstring& downloaded,
                                           const std::wstring& publisherExe) {
    // The expected publisher first: without it nothing can be accepted.
    SignerInfo own;
    switch (ReadSigner(publisherExe, &own)) {
    case SIGNER_GOOD:
        break;
    case SIGNER_NONE:
        return Refuse(UPDATE_VERIFY_RUNNING_UNSIGNED, publisherExe, Details(own));
    case SIGNER_BAD_SIGNATURE:
    case SIGNER_UNTRUSTED:
        return Refuse(UPDATE_VERIFY_RUNNING_UNVERIFIED, publisherExe, Details(own));
    }

    if (!CanOpen(downloaded)) {
        return Refuse(UPDATE_VERIFY_NO_FILE, downloaded, "error " + Hex(GetLastError()));
    }
    SignerInfo update;
    switch (ReadSigner(downloaded, &update)) {
    case SIGNER_GOOD:
        break;
    case SIGNER_NONE:
        return Refuse(UPDATE_VERIFY_NOT_SIGNED, downloaded, Details(update));
    case SIGNER_BAD_SIGNATURE:
        return Refuse(UPDATE_VERIFY_BAD_SIGNATURE, downloaded, Details(update));
    case SIGNER_UNTRUSTED:
        return Refuse(UPDATE_VERIFY_UNTRUSTED_CHAIN, downloaded, Details(update));
    }
    if (!SamePublisher(own.cert, update.cert)) {
        return Refuse(UPDATE_VERIFY_OTHER_PUBLISHER, downloaded,
                      "signer \"" + SubjectOf(update.cert) + "\", expected \"" +
                          SubjectOf(own.cert) + "\"");
    }
    LOG(INFO) << "Update signature verified: " << ToNarrow(downloaded, CP_UTF8) << " (signer \""
              << SubjectOf(update.cert) << "\")";
    return UPDATE_VERIFY_OK;
}

UpdateVerifyResult VerifyUpdateFile(const std::wstring& downloaded) {
    // A path cut by the buffer would name some other file: take none.
    std::wstring own(32768, L'\0');
    const DWORD length =
        GetModuleFileNameW(nullptr, &own[0], static_cast<DWORD>(own.size()));
    if (length == 0 || length >= own.size()) {
        return Refuse(UPDATE_VERIFY_RUNNING_UNVERIFIED, L"",
                      "the running executable's path is unknown");
    }
    own.resize(length);
    return VerifyUpdateFileAgainst(downloaded, own);
}
