#pragma once
// The Windows user's proxy settings as WinHTTP hands them over. Windows only.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winhttp.h>

#include "net/proxy.hpp"

namespace kc::net {

// WinHTTP's reading of the user's settings, its wide strings as UTF-8.
SystemProxySettings system_settings_from(const WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& config);

// The current user's settings; none when WinHTTP cannot read them.
SystemProxySettings read_system_proxy_settings();

}  // namespace kc::net
