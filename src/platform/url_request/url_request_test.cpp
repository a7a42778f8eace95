#include "platform/url_request.h"

#include <gtest/gtest.h>

#include "platform/plist.h"

namespace svx::platform {
namespace {

Value::Data encoded(Value::Dict object) {
    return plist::encodeBinary(Value(std::move(object))).value();
}

TEST(URLRequestTest, RequestsAndResponsesRoundTrip) {
    const YrxURLRequest request{.url = "https://example.com/path?q=1",
                                .method = "POST",
                                .headerFields = {{"Content-Type", "text/plain"}},
                                .body = {1, 2, 3},
                                .timeoutInterval = 12.5};
    EXPECT_EQ(ZqwDecodeURLRequest(*ZqwEncodeCodableObject(request)), request);
    const YrxHTTPURLResponse response{.url = "https://example.com/",
                                      .statusCode = 404,
                                      .headerFields = {{"Server", Value("x")}},
                                      .httpVersion = "HTTP/2"};
    EXPECT_EQ(ZqwDecodeHTTPURLResponse(*ZqwEncodeCodableObject(response)), response);
    const Error error = Error::withDescription("Domain", -3, "why");
    EXPECT_EQ(ZqwDecodeError(*ZqwEncodeCodableObject(error)), error);
    EXPECT_EQ(ZqwDecodeURL(*ZqwEncodeCodableURL("http://a/")), "http://a/");
}

TEST(URLRequestTest, HostileRequestsDecodeToNothing) {
    const Value::Dict valid{{"URL", Value("https://example.com/")}, {"method", Value("GET")}};
    const struct {
        const char* name;
        Value::Dict object;
    } cases[] = {
        {"no URL", {{"method", Value("GET")}}},
        {"URL of another kind", {{"URL", Value(3)}, {"method", Value("GET")}}},
        {"URL with a line break", {{"URL", Value("https://a/\r\nX: y")}, {"method", Value("GET")}}},
        {"URL too long", {{"URL", Value(std::string(kYrxURLMaxLength + 1, 'a'))}, {"method", Value("GET")}}},
        {"method with a blank", {{"URL", Value("https://a/")}, {"method", Value("GET /")}}},
        {"header injected through a value",
         {{"URL", Value("https://a/")},
          {"method", Value("GET")},
          {"headerFields", Value(Value::Dict{{"A", Value("b\r\nHost: evil")}})}}},
        {"header name with a colon",
         {{"URL", Value("https://a/")},
          {"method", Value("GET")},
          {"headerFields", Value(Value::Dict{{"A:B", Value("c")}})}}},
        {"header value of another kind",
         {{"URL", Value("https://a/")},
          {"method", Value("GET")},
          {"headerFields", Value(Value::Dict{{"A", Value(1)}})}}},
        {"body of another kind",
         {{"URL", Value("https://a/")}, {"method", Value("GET")}, {"body", Value("text")}}},
        {"infinite time-out",
         {{"URL", Value("https://a/")}, {"method", Value("GET")}, {"timeoutInterval", Value(1.0 / 0.0)}}},
    };
    ASSERT_TRUE(ZqwDecodeURLRequest(encoded(valid)));
    for (const auto& c : cases)
        EXPECT_FALSE(ZqwDecodeURLRequest(encoded(c.object))) << c.name;
    EXPECT_FALSE(ZqwDecodeURLRequest(Value::Data{'b', 'p', 'l', 'i', 's', 't'}));
}

TEST(URLRequestTest, LogDescriptionsShowMethodHostAndStatusOnly) {
    const YrxURLRequest request{.url = "https://user:secret@Example.com:8443/private/path?token=abc",
                                .method = "PUT",
                                .body = {'p', 'w'}};
    EXPECT_EQ(request.logDescription(), "PUT example.com");
    const YrxHTTPURLResponse response{.url = "http://[::1]:80/x?y", .statusCode = 302};
    EXPECT_EQ(response.logDescription(), "302 from [::1]");
    EXPECT_EQ(YrxHostOfURL("file:///etc/passwd"), std::nullopt);
    EXPECT_EQ(YrxSchemeOfURL("FTP://x"), "ftp");
}

}  // namespace
}  // namespace svx::platform
