// Reads a file's version information through the system's own
// version-information functions, as the shell's file properties do, and
// writes what it finds to standard output, one record per query:
//
//   size <bytes GetFileVersionInfoSizeA asked for>
//   found <query> <length VerQueryValueA reported>   or   missing <query>
//   then, for "\":                    field <name> <hex value>, one per field
//   for "\VarFileInfo\...":           pair <language> <code page>, one per pair
//   for any other query (a string):   text <the string>
//
// Fields are separated by one tab, which none of the values holds.
//
// Usage: versioninfo_probe FILE QUERY...

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void print_fixed(const VS_FIXEDFILEINFO& f) {
  const struct {
    const char* name;
    DWORD value;
  } fields[] = {
      {"dwSignature", f.dwSignature},
      {"dwStrucVersion", f.dwStrucVersion},
      {"dwFileVersionMS", f.dwFileVersionMS},
      {"dwFileVersionLS", f.dwFileVersionLS},
      {"dwProductVersionMS", f.dwProductVersionMS},
      {"dwProductVersionLS", f.dwProductVersionLS},
      {"dwFileFlagsMask", f.dwFileFlagsMask},
      {"dwFileFlags", f.dwFileFlags},
      {"dwFileOS", f.dwFileOS},
      {"dwFileType", f.dwFileType},
      {"dwFileSubtype", f.dwFileSubtype},
      {"dwFileDateMS", f.dwFileDateMS},
      {"dwFileDateLS", f.dwFileDateLS},
  };
  for (const auto& field : fields) {
    std::printf("field\t%s\t0x%08lx\n", field.name, static_cast<unsigned long>(field.value));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: versioninfo_probe FILE QUERY...\n");
    return 2;
  }
  const char* file = argv[1];
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(file, &ignored);
  std::printf("size\t%lu\n", static_cast<unsigned long>(size));
  if (size == 0) {
    std::printf("error\tGetFileVersionInfoSizeA\t%lu\n",
                static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(file, 0, size, block.data())) {
    std::printf("error\tGetFileVersionInfoA\t%lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }

  for (int i = 2; i < argc; ++i) {
    const char* query = argv[i];
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), query, &value, &length) || value == nullptr) {
      std::printf("missing\t%s\n", query);
      continue;
    }
    std::printf("found\t%s\t%u\n", query, length);
    if (std::strcmp(query, "\\") == 0) {
      if (length >= sizeof(VS_FIXEDFILEINFO)) {
        print_fixed(*static_cast<const VS_FIXEDFILEINFO*>(value));
      }
    } else if (std::strncmp(query, "\\VarFileInfo\\", 13) == 0) {
      const WORD* words = static_cast<const WORD*>(value);
      for (UINT w = 0; w + 1 < length / sizeof(WORD); w += 2) {
        std::printf("pair\t0x%04x\t0x%04x\n", words[w], words[w + 1]);
      }
    } else {
      std::printf("text\t%s\n", static_cast<const char*>(value));
    }
  }
  return 0;
}
