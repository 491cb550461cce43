/*
 * Reads URLs with libcurl's URL API. Each public function parses its input into a CURLU handle,
 * held by a unique_ptr that frees it with curl_url_cleanup, and then reads or rewrites parts of
 * that handle. origin_of and resolve_url accept only http and https URLs, with the scheme and host
 * lowered. Any parse failure comes back as an empty optional, or as the text "(not a URL)" for
 * display.
 */
#include "brindlax/http/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace brindlax::http {
namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// A handle holding `url`, which must be absolute; null when libcurl cannot read it.
UrlHandle parsed(std::string_view url) {
    // curl_url() can fail to allocate, so a null handle returns here before curl_url_set would see
    // it.
    UrlHandle handle(curl_url());
    if (!handle) return nullptr;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
    return handle;
}

// libcurl allocates the text it returns, so it is copied into a std::string and released with
// curl_free. Any error from curl_url_get, such as a part the URL lacks, gives nothing.
std::optional<std::string> part(const UrlHandle& handle, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<UrlOrigin> origin_of_handle(const UrlHandle& handle) {
    auto scheme = part(handle, CURLUPART_SCHEME);
    auto host = part(handle, CURLUPART_HOST);
    auto port = part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    UrlOrigin origin{lower(*scheme), lower(*host), std::stol(*port)};
    if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
    return origin;
}

}  // namespace

bool UrlOrigin::is_loopback() const {
    // This compares against the lowered host. IPv6 hosts keep their brackets, so "[::1]" is
    // matched with them, and any address that starts with "127." counts as loopback.
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

std::optional<UrlOrigin> origin_of(std::string_view url) {
    UrlHandle handle = parsed(url);
    if (!handle) return std::nullopt;
    return origin_of_handle(handle);
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
    UrlHandle handle = parsed(base);
    if (!handle) return std::nullopt;
    const std::string text(reference);
    // On a handle that holds a URL, libcurl resolves a relative one against it.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    if (!origin_of_handle(handle)) return std::nullopt;
    return part(handle, CURLUPART_URL);
}

std::string url_for_display(std::string_view url) {
    UrlHandle handle = parsed(url);
    if (!handle) return "(not a URL)";
    for (CURLUPart secret : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY}) {
        curl_url_set(handle.get(), secret, nullptr, 0);
    }
    return part(handle, CURLUPART_URL).value_or("(not a URL)");
}

}  // namespace brindlax::http
