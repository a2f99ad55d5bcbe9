#include "support/file_access.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>

#include <memory>
#else
#include <sys/stat.h>
#endif

namespace kc::test {

#ifdef _WIN32

bool owner_only(const std::filesystem::path& file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (dacl == nullptr || !::GetSecurityDescriptorControl(descriptor, &control, &revision)) return false;
  if ((control & SE_DACL_PROTECTED) == 0 || dacl->AceCount != 1) return false;  // nothing inherited

  void* ace = nullptr;
  if (!::GetAce(dacl, 0, &ace)) return false;
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS) {
    return false;
  }

  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  const bool got = ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size) != 0;
  ::CloseHandle(token);
  if (!got) return false;
  return ::EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid) != 0;
}

#else

bool owner_only(const std::filesystem::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
}

#endif

}  // namespace kc::test
