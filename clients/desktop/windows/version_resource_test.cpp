// The version resource as Windows reads it from the built program.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The build passes the program's path as the build host sees it; Wine shows the host's root
// as drive Z:.
std::wstring program_path() {
  // A host path such as /out/app.exe becomes Z:\out\app.exe. Widening by copying each char holds
  // only for ASCII paths.
  std::string path = LENSDECK_PROGRAM_EXE;
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  std::wstring wide(path.begin(), path.end());
  for (auto& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

std::wstring string_value(const std::vector<char>& info, const wchar_t* name) {
  wchar_t* text = nullptr;
  UINT size = 0;
  // Looks only in the 040904b0 string table; a resource whose strings sit under another table
  // reads as <missing>.
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!::VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&text), &size)) {
    return L"<missing>";
  }
  // `size` counts the terminating null, which is dropped; a size of 0 gives an empty string.
  return std::wstring(text, size > 0 ? size - 1 : 0);
}

TEST(VersionResource, ReadsBackTheNumericVersionsAndTheTexts) {
  const std::wstring path = program_path();
  DWORD ignored = 0;
  // 0 means no version resource, or an unreadable file.
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource, error " << ::GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  const auto quad = [](DWORD ms, DWORD ls) {
    return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
           std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
  };
  EXPECT_EQ(quad(fixed->dwFileVersionMS, fixed->dwFileVersionLS), "1.1.3.0");
  EXPECT_EQ(quad(fixed->dwProductVersionMS, fixed->dwProductVersionLS), "1.1.3.0");

  EXPECT_EQ(string_value(info, L"FileVersion"), L"1.1.2");
  EXPECT_EQ(string_value(info, L"ProductVersion"), L"1.1.2");
  EXPECT_EQ(string_value(info, L"ProductName"), L"Tidewarden LensDeck Desktop");
  EXPECT_EQ(string_value(info, L"FileDescription"), L"Tidewarden LensDeck Desktop");
  EXPECT_EQ(string_value(info, L"CompanyName"), L"tidewarden");
}

}  // namespace
