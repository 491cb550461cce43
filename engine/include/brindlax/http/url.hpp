#pragma once

// URLs as libcurl reads them, so that what a client decides about a URL (whose origin it is,
// where a relative reference leads) matches where the exchange really goes.

#include <optional>
#include <string>
#include <string_view>

namespace brindlax::http {

// Scheme, host and port: who a request reaches. Two URLs of one origin may share credentials.
struct UrlOrigin {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case; an IPv6 literal in brackets
    long port = 0;       // the scheme's default port when the URL names none

    bool operator==(const UrlOrigin&) const = default;
    // localhost, 127.0.0.0/8 or [::1]: this machine, which no proxy should see.
    bool is_loopback() const;
};

// The origin of an absolute http or https URL; nullopt for anything else.
std::optional<UrlOrigin> origin_of(std::string_view url);

// `reference` (absolute, or relative as in a link) resolved against the absolute `base`; nullopt
// when the result is no http or https URL.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// The URL to show in messages and logs: without user name, password and query, which may carry
// credentials. A text that is no URL is shown as "(not a URL)".
std::string url_for_display(std::string_view url);

}  // namespace brindlax::http
