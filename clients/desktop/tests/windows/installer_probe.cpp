// Stands in for a downloaded installer: writes the command line it was started with, split as
// Windows splits it, as a JSON list of texts to the file that LENSDECK_PROBE_RECORD names.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>

int wmain() {
  wchar_t record[MAX_PATH];
  if (::GetEnvironmentVariableW(L"LENSDECK_PROBE_RECORD", record, MAX_PATH) == 0) return 2;
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string json = "[";
  for (int i = 0; i < count; ++i) {
    char utf8[4096];
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8, sizeof utf8, nullptr, nullptr);
    if (i > 0) json += ", ";
    json += '"';
    for (int k = 0; k + 1 < n; ++k) {
      if (utf8[k] == '"' || utf8[k] == '\\') json += '\\';
      json += utf8[k];
    }
    json += '"';
  }
  json += "]";
  // Written whole under a temporary name, then renamed: a reader never sees half of it.
  const std::wstring partial = std::wstring(record) + L".partial";
  FILE* out = ::_wfopen(partial.c_str(), L"wb");
  if (out == nullptr) return 3;
  std::fwrite(json.data(), 1, json.size(), out);
  std::fclose(out);
  return ::MoveFileExW(partial.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 4;
}
