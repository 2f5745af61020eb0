#pragma once
// Opening a web address in the user's browser. The address comes from the
// service, so it is handed to the opener as one argument (never through a
// shell), and only http and https addresses are opened at all.

#include <string_view>

namespace zembric::platform {

// Whether `url` starts with "http://" or "https://" (scheme case-insensitive)
// and holds no control character or space.
bool is_browsable_url(std::string_view url);

// Whether a graphical session is present: DISPLAY or WAYLAND_DISPLAY set
// and not empty.
bool display_available();

// Starts `xdg-open url` (found on PATH) with standard streams on /dev/null
// and waits for it. True when the opener ran and exited with status 0; false
// when the address is not browsable, there is no display, or the opener is
// missing or failed. Blocks until the opener exits.
bool open_in_browser(std::string_view url);

}  // namespace zembric::platform
