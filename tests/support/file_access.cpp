/*
 * Both checks return a text that is empty when access is as wanted and otherwise names the first
 * thing found wrong. On Windows, the file check and the SDDL check each obtain a security
 * descriptor, keep it for LocalFree and pass it to one shared walk over its access list, with two
 * flags that set how strict the walk is. Elsewhere only the file check exists, and it compares the
 * permission bits from stat with 0600.
 */
#include "support/file_access.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#else
#include <sys/stat.h>
#endif

namespace kc::test {

#ifdef _WIN32
namespace {

using LocalMemory = std::unique_ptr<void, decltype(&::LocalFree)>;

// `user` and the SID it refers to point into the returned buffer, so they are valid only as long
// as the caller keeps it. On a null return `user` is left as it was.
std::unique_ptr<unsigned char[]> current_user(TOKEN_USER*& user) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  // The first call passes no buffer and only learns the size, since a SID has no fixed length.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  const bool got = ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size) != 0;
  ::CloseHandle(token);
  if (!got) return nullptr;
  user = reinterpret_cast<TOKEN_USER*>(buffer.get());
  return buffer;
}

std::string sid_text(PSID sid) {
  LPSTR text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text)) return "?";
  std::string out(text);
  ::LocalFree(text);
  return out;
}

// `allow_system`: an entry for LocalSystem is accepted beside the user's.
std::string access_list_problem(PSECURITY_DESCRIPTOR descriptor, bool must_be_protected, bool allow_system) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return "no access list";
  // A missing or null list grants everyone everything, while a list with zero entries grants
  // nothing and ends at the full-access check further down.
  if (!present || dacl == nullptr) return "no access list: everyone has access";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (must_be_protected &&
      (!::GetSecurityDescriptorControl(descriptor, &control, &revision) || (control & SE_DACL_PROTECTED) == 0)) {
    return "the access list is not protected from inheritance";
  }
  TOKEN_USER* user = nullptr;
  auto user_buffer = current_user(user);
  if (!user_buffer) return "no token user";
  PSID system = nullptr;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (!::AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) return "no SID";
  std::unique_ptr<void, decltype(&::FreeSid)> system_owner(system, &::FreeSid);

  bool user_has_full_access = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return "unreadable access entry";
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // denials take nothing away from us
    PSID sid = &allowed->SidStart;
    if (::EqualSid(sid, user->User.Sid)) {
      // One entry must hold all the bits of FILE_ALL_ACCESS: rights split over two entries are not
      // added up.
      user_has_full_access = user_has_full_access || (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    } else if (!(allow_system && ::EqualSid(sid, system))) {
      return "access for " + sid_text(sid);
    }
  }
  if (!user_has_full_access) return "no full access for the current user";
  // Allowed entries of other accounts were turned down in the loop, so this count catches what it
  // let pass: a second entry for the user, or one of a skipped type such as a denial.
  if (!allow_system && dacl->AceCount != 1) return std::to_string(dacl->AceCount) + " access entries";
  return {};
}

}  // namespace

std::string owner_only_problem(const std::filesystem::path& file) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD error = ::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return "GetNamedSecurityInfoW failed: " + std::to_string(error);
  LocalMemory owned(descriptor, &::LocalFree);
  // Wine derives a file's access list from its POSIX mode and adds LocalSystem.
  return access_list_problem(descriptor, false, true);
}

std::string owner_only_descriptor_problem(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return "not a security descriptor";
  }
  LocalMemory owned(descriptor, &::LocalFree);
  // The strict case: inheritance must be blocked and even LocalSystem's entry is refused.
  return access_list_problem(descriptor, true, false);
}

#else

std::string owner_only_problem(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return "stat failed";
  // The mask drops the file type and the set-user-ID, set-group-ID and sticky bits, which are
  // therefore not compared.
  const unsigned mode = info.st_mode & 0777;
  if (mode != 0600) {
    // Prints the three octal digits: 0644 is 420, which gives 6, 52 & 7 = 4 and 4, so "mode 644".
    return "mode " + std::to_string(mode >> 6) + std::to_string((mode >> 3) & 7) + std::to_string(mode & 7);
  }
  return {};
}

#endif

}  // namespace kc::test
