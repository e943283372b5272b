// The check a downloaded downloader must pass before it may run: a valid
// Authenticode signature, a signer whose certificate chain ends in a trusted
// root without any chain error, and the same publisher as the running
// executable. An unsigned running executable accepts no update at all.
#pragma once

#include <string>

enum UpdateVerifyResult {
    UPDATE_VERIFY_OK = 0,
    UPDATE_VERIFY_NO_FILE,             // the downloaded file cannot be opened
    UPDATE_VERIFY_NOT_SIGNED,          // the downloaded file carries no signature
    UPDATE_VERIFY_BAD_SIGNATURE,       // WinVerifyTrust refuses it (changed after signing, broken signature, ...)
    UPDATE_VERIFY_UNTRUSTED_CHAIN,     // its signer's chain does not end in a trusted root, or has errors
    UPDATE_VERIFY_OTHER_PUBLISHER,     // a valid signature, but not by the running executable's publisher
    UPDATE_VERIFY_RUNNING_UNSIGNED,    // the running executable carries no signature
    UPDATE_VERIFY_RUNNING_UNVERIFIED,  // the running executable's own signature or chain does not verify
};

// A short English name of `result`, for logs.
const char* UpdateVerifyResultName(UpdateVerifyResult result);

// Checks `downloaded` against the running executable (GetModuleFileNameW).
// Logs the outcome, with the reason when the file is refused.
UpdateVerifyResult VerifyUpdateFile(const std::wstring& downloaded);

// The same check with `publisherExe` standing for the running executable:
// its signer is the expected publisher, and it must pass the first two
// checks itself.
UpdateVerifyResult VerifyUpdateFileAgainst(const std::wstring& downloaded,
                                           const std::wstring& publisherExe);
