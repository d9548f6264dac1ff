// HTTP dates: the IMF-fixdate form the server writes ("Sun, 06 Nov 1994 08:49:37 GMT")
// and the three forms it accepts (IMF-fixdate, RFC 850 and asctime). Pure functions,
// safe from any thread.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace mirvado::http {

// `t` (Unix seconds) as an IMF-fixdate in GMT.
std::string formatHttpDate(std::time_t t);

// Unix seconds of an HTTP date in any of the three accepted forms; nullopt when the
// text is none of them or names an impossible date.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace mirvado::http
