#include <gtest/gtest.h>

#include "brindlax/http/url.hpp"

namespace brindlax::http {
namespace {

TEST(UrlOrigin, FillsTheDefaultPortAndLowersTheCase) {
    EXPECT_EQ(origin_of("HTTP://Example.COM/path?q=1"), (UrlOrigin{"http", "example.com", 80}));
    EXPECT_EQ(origin_of("https://example.com:8443"), (UrlOrigin{"https", "example.com", 8443}));
    EXPECT_EQ(origin_of("https://example.com"), origin_of("https://example.com:443/x"));
}

TEST(UrlOrigin, IsTheHostTheRequestReachesNotTheUserName) {
    EXPECT_EQ(origin_of("http://127.0.0.1:80@evil.example/"),
              (UrlOrigin{"http", "evil.example", 80}));
}

TEST(UrlOrigin, RefusesWhatIsNoAbsoluteHttpUrl) {
    for (const char* url :
         {"", "/relative", "example.com", "ftp://example.com/", "file:///etc/passwd"}) {
        EXPECT_EQ(origin_of(url), std::nullopt) << url;
    }
}

TEST(UrlOrigin, KnowsLoopbackHosts) {
    for (const char* url :
         {"http://localhost:1/", "http://127.0.0.1/", "http://127.1.2.3/", "http://[::1]:9/"}) {
        EXPECT_TRUE(origin_of(url)->is_loopback()) << url;
    }
    EXPECT_FALSE(origin_of("http://128.0.0.1/")->is_loopback());
}

TEST(ResolveUrl, ResolvesReferencesAsLinksDo) {
    EXPECT_EQ(resolve_url("http://a.example/x/card.json", "/rpc"), "http://a.example/rpc");
    EXPECT_EQ(resolve_url("http://a.example/x/card.json", "rpc"), "http://a.example/x/rpc");
    EXPECT_EQ(resolve_url("http://a.example/", "https://b.example:8/"), "https://b.example:8/");
    EXPECT_EQ(resolve_url("http://a.example/", "ftp://b.example/"), std::nullopt);
}

TEST(UrlForDisplay, LeavesOutCredentialsAndTheQuery) {
    EXPECT_EQ(url_for_display("https://user:secret@a.example/rpc?token=t"),
              "https://a.example/rpc");
    EXPECT_EQ(url_for_display("not a url"), "(not a URL)");
}

}  // namespace
}  // namespace brindlax::http
