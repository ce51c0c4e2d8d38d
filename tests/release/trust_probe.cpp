// Asks the system's own Authenticode verifier about a file, as the shell
// does before it shows the elevation prompt, and writes what it answers to
// standard output, one record per line, fields separated by one tab:
//
//   trust <WinVerifyTrust's result, 0x%08lx>
//   then, when the file carries a signature the verifier could read:
//   publisher <the signer certificate's display name>
//   program <the program name stated in the signature, or nothing>
//   chain <the number of certificates from the signer up to its root>
//
// No revocation check (the tests' CA publishes no list, and nothing here may
// reach the network) and no user interface.
//
// Usage: trust_probe FILE
// Exit status: 0 when the probe ran, whatever the verdict; 2 on bad usage.

#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void print_utf8(const char* key, const wchar_t* text) {
  if (text == nullptr) {
    std::printf("%s\t\n", key);
    return;
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::vector<char> utf8(size > 0 ? size : 1);
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), static_cast<int>(utf8.size()), nullptr,
                      nullptr);
  std::printf("%s\t%s\n", key, utf8.data());
}

// The program name a signer put in the signature's authenticated
// attributes: what the elevation prompt shows as "Program name".
void print_program_name(const CMSG_SIGNER_INFO* info) {
  for (DWORD i = 0; i < info->AuthAttrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& attr = info->AuthAttrs.rgAttr[i];
    if (std::strcmp(attr.pszObjId, SPC_SP_OPUS_INFO_OBJID) != 0 || attr.cValue == 0) {
      continue;
    }
    DWORD size = 0;
    const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    if (!CryptDecodeObject(encoding, SPC_SP_OPUS_INFO_OBJID, attr.rgValue[0].pbData,
                           attr.rgValue[0].cbData, 0, nullptr, &size)) {
      std::printf("program-error\t%lu\n", static_cast<unsigned long>(GetLastError()));
      return;
    }
    std::vector<BYTE> buffer(size);
    if (!CryptDecodeObject(encoding, SPC_SP_OPUS_INFO_OBJID, attr.rgValue[0].pbData,
                           attr.rgValue[0].cbData, 0, buffer.data(), &size)) {
      std::printf("program-error\t%lu\n", static_cast<unsigned long>(GetLastError()));
      return;
    }
    print_utf8("program",
               reinterpret_cast<const SPC_SP_OPUS_INFO*>(buffer.data())->pwszProgramName);
    return;
  }
  print_utf8("program", nullptr);
}

void print_signer(HANDLE state) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
  if (provider == nullptr) {
    return;
  }
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (signer == nullptr || signer->psSigner == nullptr) {
    return;
  }
  if (signer->csCertChain > 0 && signer->pasCertChain[0].pCert != nullptr) {
    wchar_t name[256] = {};
    CertGetNameStringW(signer->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                       name, 256);
    print_utf8("publisher", name);
  }
  print_program_name(signer->psSigner);
  std::printf("chain\t%lu\n", static_cast<unsigned long>(signer->csCertChain));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_probe FILE\n");
    return 2;
  }
  const int length = MultiByteToWideChar(CP_ACP, 0, argv[1], -1, nullptr, 0);
  std::vector<wchar_t> path(length > 0 ? length : 1);
  MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path.data(), static_cast<int>(path.size()));

  WINTRUST_FILE_INFO file = {};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.data();

  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  std::printf("trust\t0x%08lx\n", static_cast<unsigned long>(result));
  if (data.hWVTStateData != nullptr) {
    print_signer(data.hWVTStateData);
  }

  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return 0;
}
