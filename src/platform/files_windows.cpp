/*
 * Replaces a file by writing a temporary one beside it and moving that over the target. The
 * descriptor text is built from the SID in the process token, converted to a binary security
 * descriptor and handed to CreateFileW, so the access list is in force before the first byte is
 * written. An error in the descriptor steps returns before a file exists; a failed write, flush or
 * move ends with the temporary file deleted.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <sddl.h>

#include <memory>
#include <random>
#include <string>

#include "platform/files.hpp"

namespace kc::platform {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

}  // namespace

// "D:P(A;;FA;;;<current user's SID>)": a protected DACL granting the user alone full access.
std::wstring owner_only_descriptor(std::error_code& ec) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    ec = last_error();
    return {};
  }
  // The first call only reports the size needed, since a SID varies in length; the second fills
  // the buffer.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  std::wstring descriptor;
  if (::GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
    LPWSTR sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) {
      descriptor = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
      ::LocalFree(sid);
    } else {
      ec = last_error();
    }
  } else {
    ec = last_error();
  }
  ::CloseHandle(token);
  return descriptor;
}

std::error_code replace_file_privately(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::wstring descriptor_text = owner_only_descriptor(ec);
  if (ec) return ec;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor_text.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return last_error();
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  std::random_device random;
  const std::wstring temp = path.wstring() + L".tmp-" + std::to_wstring(random());
  // Share mode 0 keeps others from opening the file until CloseHandle, and CREATE_NEW fails on an
  // existing name instead of reusing a file with its old access list.
  HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ::LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) return last_error();
  std::error_code failure;
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      failure = last_error();
      break;
    }
    bytes.remove_prefix(written);
  }
  if (!failure && !::FlushFileBuffers(file)) failure = last_error();
  ::CloseHandle(file);
  // The handle must be closed by now: it allows no sharing, so the move would fail while it is
  // open.
  if (!failure &&
      !::MoveFileExW(temp.c_str(), path.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    failure = last_error();
  }
  if (failure) ::DeleteFileW(temp.c_str());
  return failure;
}

}  // namespace kc::platform
