/*
 * Tests url::parse, which returns either a URL with scheme, optional host, path, user name,
 * password, optional port, query and fragment, or an error message. Two parameterised tables carry
 * most of the checks: UrlParses compares scheme, host and path for accepted input, and UrlFails
 * compares the exact message for refused input. Special schemes (http, https, ws, wss, ftp, file)
 * get lowercased domains, dot-segment removal, backslashes read as slashes and dropped default
 * ports. Other schemes such as s3 keep an opaque host as written. A last test generates inputs and
 * checks that reparsing the serialised scheme, host and path gives the same host and path.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenrith::url {
namespace {

// Marks a case whose host must be absent. This differs from "", which means a host that is present
// but empty, as every file URL here has.
constexpr const char* kNoHost = nullptr;

struct Case {
  const char* input;
  const char* scheme;
  const char* host;  // kNoHost when the URL has none
  const char* path;
};

class UrlParses : public testing::TestWithParam<Case> {};

// When no host is expected, the failure message prints any host that did appear, using value_or to
// avoid dereferencing an empty optional.
TEST_P(UrlParses, SchemeHostAndPath) {
  const Case& c = GetParam();
  auto url = parse(c.input);
  ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
  EXPECT_EQ(url->scheme, c.scheme) << c.input;
  if (c.host == kNoHost) {
    EXPECT_FALSE(url->host.has_value()) << c.input << " host " << url->host.value_or("");
  } else {
    ASSERT_TRUE(url->host.has_value()) << c.input;
    EXPECT_EQ(*url->host, c.host) << c.input;
  }
  EXPECT_EQ(url->path, c.path) << c.input;
}

// A file host of "localhost" becomes "". Dot segments, including %2e forms, are removed, yet a
// file drive letter stays put: "/C:/x/../.." ends at "/C:/", and "C|" becomes "C:". IPv4 parts may
// be hex or octal, and the last part fills the remaining bytes: "0x7f.1" is 127 then 0.0.1, giving
// 127.0.0.1. IPv6 compresses the first longest zero run, so 1:0:0:2:0:0:3:0 becomes
// "1::2:0:0:3:0". A non-special path keeps backslashes and its empty form.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlParses,
    testing::Values(
        // file URLs: the host is "" and the path keeps its percent-encoding.
        Case{"file:///tmp/v", "file", "", "/tmp/v"}, Case{"FILE:///tmp/v", "file", "", "/tmp/v"},
        Case{"FiLe:///tmp/v", "file", "", "/tmp/v"},
        Case{"file:///tmp/my%20vault", "file", "", "/tmp/my%20vault"},
        Case{"file:///tmp/my vault", "file", "", "/tmp/my%20vault"},
        Case{"file://localhost/tmp", "file", "", "/tmp"},
        Case{"file://Server/share", "file", "server", "/share"},
        Case{"file:/tmp/x", "file", "", "/tmp/x"}, Case{"file:tmp/x", "file", "", "/tmp/x"},
        Case{"file://", "file", "", "/"}, Case{"file:///a/./b/../c", "file", "", "/a/c"},
        Case{"file:///a/%2e%2E/c", "file", "", "/c"}, Case{"file:///a/.%2e", "file", "", "/"},
        Case{"file:///C:/x/../..", "file", "", "/C:/"}, Case{"file://C|/x", "file", "", "/C:/x"},
        Case{"file:\\\\\\tmp\\v", "file", "", "/tmp/v"},
        // Special schemes other than file.
        Case{"ftp://host/x", "ftp", "host", "/x"}, Case{"http://host", "http", "host", "/"},
        Case{"http:host/x", "http", "host", "/x"}, Case{"http:/host", "http", "host", "/"},
        Case{"http:///x", "http", "x", "/"}, Case{"http:\\\\host\\a\\b", "http", "host", "/a/b"},
        Case{"http://EXAMPLE.com/A", "http", "example.com", "/A"},
        Case{"http://%41.com/", "http", "a.com", "/"}, Case{"http://a..b/", "http", "a..b", "/"},
        Case{"http://host/a/b/../../..", "http", "host", "/"},
        Case{"http://host/a/..", "http", "host", "/"},
        Case{"http://host/a b/{}^`|", "http", "host", "/a%20b/%7B%7D%5E%60|"},
        Case{"http://host/\xC3\xA9", "http", "host", "/%C3%A9"},
        Case{"http://user:pa ss@host:8080/x", "http", "host", "/x"},
        Case{"http://@host/", "http", "host", "/"},
        // IPv4 in every notation the number parser accepts.
        Case{"http://192.168.0.1/", "http", "192.168.0.1", "/"},
        Case{"http://0x7f.1/", "http", "127.0.0.1", "/"},
        Case{"http://0300.0250.0.1/", "http", "192.168.0.1", "/"},
        Case{"http://3232235521/", "http", "192.168.0.1", "/"},
        Case{"http://1.16777215/", "http", "1.255.255.255", "/"},
        Case{"http://4294967295/", "http", "255.255.255.255", "/"},
        Case{"http://1.2.3.4./", "http", "1.2.3.4", "/"},
        Case{"http://0x/", "http", "0.0.0.0", "/"}, Case{"http://1.2.3.a/", "http", "1.2.3.a", "/"},
        // IPv6, serialised canonically.
        Case{"http://[::1]/", "http", "[::1]", "/"},
        Case{"http://[0:0:0:0:0:0:0:1]/", "http", "[::1]", "/"},
        Case{"http://[::]/", "http", "[::]", "/"},
        Case{"http://[2001:DB8:0:0:1:0:0:1]/", "http", "[2001:db8::1:0:0:1]", "/"},
        Case{"http://[1:0:0:2::3:0]/", "http", "[1::2:0:0:3:0]", "/"},
        Case{"http://[1:0:2:3:4:5:6:7]/", "http", "[1:0:2:3:4:5:6:7]", "/"},
        Case{"http://[::ffff:192.168.0.1]/", "http", "[::ffff:c0a8:1]", "/"},
        Case{"http://[::1]:8080/x", "http", "[::1]", "/x"},
        // Domains beyond ASCII become punycode.
        Case{"http://b\xC3\xBC"
             "cher.example/",
             "http", "xn--bcher-kva.example", "/"},
        Case{"http://B\xC3\x9C"
             "CHER.example/",
             "http", "xn--bcher-kva.example", "/"},
        Case{"http://xn--bcher-kva.example/", "http", "xn--bcher-kva.example", "/"},
        Case{"http://\xE2\x98\x83.net/", "http", "xn--n3h.net", "/"},
        Case{"http://\xEF\xBD\x85\xEF\xBD\x98.com/", "http", "ex.com", "/"},
        Case{"http://example\xE3\x80\x82"
             "com/",
             "http", "example.com", "/"},
        // Non-special schemes: opaque host keeps case, empty path stays empty.
        Case{"s3:x", "s3", kNoHost, "x"}, Case{"gs:x", "gs", kNoHost, "x"},
        Case{"s3:x?q#f", "s3", kNoHost, "x"}, Case{"s3:/x", "s3", kNoHost, "/x"},
        Case{"s3://data", "s3", "data", ""}, Case{"s3://data/", "s3", "data", "/"},
        Case{"s3://data/x", "s3", "data", "/x"}, Case{"s3://Data/X", "s3", "Data", "/X"},
        Case{"s3://", "s3", "", ""}, Case{"s3:///x", "s3", "", "/x"},
        Case{"s3://a%20b/", "s3", "a%20b", "/"}, Case{"s3://b\xC3\xBC/", "s3", "b%C3%BC", "/"},
        Case{"s3://b/a/../c", "s3", "b", "/c"}, Case{"s3://b/a/./c", "s3", "b", "/a/c"},
        Case{"s3://b/a\\b", "s3", "b", "/a\\b"}, Case{"s3:x y", "s3", kNoHost, "x y"},
        Case{"s3:\x01", "s3", kNoHost, ""}, Case{"s3:a\x7F", "s3", kNoHost, "a%7F"},
        Case{"azure://H/box/sub", "azure", "H", "/box/sub"},
        Case{"azure://acct.blob:8080/box", "azure", "acct.blob", "/box"},
        Case{"git+ssh://h/x", "git+ssh", "h", "/x"},
        // Surrounding C0 controls and spaces go, tabs and newlines anywhere.
        Case{" \t file:///tm\np/v \n", "file", "", "/tmp/v"},
        Case{"\x01\x1F"
             "file:///x\x02",
             "file", "", "/x"},
        Case{"ht\ttp://ho\rst/", "http", "host", "/"}));

struct ErrorCase {
  const char* input;
  const char* error;
};

class UrlFails : public testing::TestWithParam<ErrorCase> {};

// If parse unexpectedly succeeds, the message prints the path it produced, which helps show how
// the input was read.
TEST_P(UrlFails, WithTheParserMessage) {
  const ErrorCase& c = GetParam();
  auto url = parse(c.input);
  ASSERT_FALSE(url.has_value()) << c.input << " parsed, path " << url->path;
  EXPECT_EQ(url.error(), c.error) << c.input;
}

// A scheme must start with a letter and contain no space; otherwise the input is taken as relative
// and refused for lacking a base. A port above 65535, or with non-digits, is refused. Hosts are
// percent-decoded before checking, so "%20" is a bad character and "%C3%28" fails as an
// international name. "foo.09" fails because its last label looks numeric, and the leading zero
// makes 09 octal with an invalid digit. A file host with a port is refused on the ':'.
INSTANTIATE_TEST_SUITE_P(
    Table, UrlFails,
    testing::Values(ErrorCase{"/tmp/dir", "relative URL without a base"},
                    ErrorCase{"", "relative URL without a base"},
                    ErrorCase{"   ", "relative URL without a base"},
                    ErrorCase{"tmp", "relative URL without a base"},
                    ErrorCase{"1abc:x", "relative URL without a base"},
                    ErrorCase{"a b:x", "relative URL without a base"},
                    ErrorCase{"http://", "empty host"}, ErrorCase{"http://?x", "empty host"},
                    ErrorCase{"http://user@/x", "empty host"},
                    ErrorCase{"http://:80/", "empty host"}, ErrorCase{"s3://:80/", "empty host"},
                    ErrorCase{"http://h:65536/", "invalid port number"},
                    ErrorCase{"http://h:99999999999999999999/", "invalid port number"},
                    ErrorCase{"http://h:12a/", "invalid port number"},
                    ErrorCase{"s3://h:-1/", "invalid port number"},
                    ErrorCase{"http://256.0.0.1/", "invalid IPv4 address"},
                    ErrorCase{"http://1.2.3.4.5/", "invalid IPv4 address"},
                    ErrorCase{"http://1.2.3.09/", "invalid IPv4 address"},
                    ErrorCase{"http://foo.09/", "invalid IPv4 address"},
                    ErrorCase{"http://1.16777216/", "invalid IPv4 address"},
                    ErrorCase{"http://4294967296/", "invalid IPv4 address"},
                    ErrorCase{"http://0x100000000/", "invalid IPv4 address"},
                    ErrorCase{"http://[::1/", "invalid IPv6 address"},
                    ErrorCase{"http://[1::2::3]/", "invalid IPv6 address"},
                    ErrorCase{"http://[g::1]/", "invalid IPv6 address"},
                    ErrorCase{"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
                    ErrorCase{"http://[1:2:3:4:5:6:7]/", "invalid IPv6 address"},
                    ErrorCase{"http://[::1.2.3]/", "invalid IPv6 address"},
                    ErrorCase{"http://[::1.2.3.04]/", "invalid IPv6 address"},
                    ErrorCase{"http://[::256.0.0.1]/", "invalid IPv6 address"},
                    ErrorCase{"http://[1:]/", "invalid IPv6 address"},
                    ErrorCase{"s3://[x]/", "invalid IPv6 address"},
                    ErrorCase{"http://xn--/", "invalid international domain name"},
                    ErrorCase{"http://xn--a.example/", "invalid international domain name"},
                    ErrorCase{"http://xn--abc-.example/", "invalid international domain name"},
                    ErrorCase{"http://a%C3%28/", "invalid international domain name"},
                    ErrorCase{"http://a b/", "invalid domain character"},
                    ErrorCase{"http://a%25b/", "invalid domain character"},
                    ErrorCase{"http://a%20b/", "invalid domain character"},
                    ErrorCase{"http://a<b/", "invalid domain character"},
                    ErrorCase{"http://a^b/", "invalid domain character"},
                    ErrorCase{"file://h:80/", "invalid domain character"},
                    ErrorCase{"s3://a b/", "invalid domain character"},
                    ErrorCase{"s3://h\\a", "invalid domain character"},
                    ErrorCase{"s3://a|b/", "invalid domain character"}));

// The user name keeps its percent escape undecoded. In the password, the space and every ':' after
// the first one are encoded.
TEST(Url, PortUserinfoQueryAndFragment) {
  auto url = parse("http://us%65r:pa ss:x@host:8080/a b?c d'e#f g");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "pa%20ss%3Ax");
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->path, "/a%20b");
  EXPECT_EQ(url->query, "c%20d%27e");  // the special-query set encodes '
  EXPECT_EQ(url->fragment, "f%20g");

  // Without a special scheme nothing counts as a default port, and the query leaves ' unencoded. A
  // '#' with nothing after it gives a fragment equal to "".
  auto opaque = parse("s3://h:21/?d'e#");
  ASSERT_TRUE(opaque.has_value()) << opaque.error();
  EXPECT_EQ(opaque->port, 21);  // only a special scheme has a default port to drop
  EXPECT_EQ(opaque->query, "d'e");
  EXPECT_EQ(opaque->fragment, "");

  // Each of these ports is the scheme's default (80, 443 or 21, leading zeros included) or empty,
  // so the parsed port is absent.
  for (const char* input : {"http://h:80/", "http://h:0080/", "http://h:/", "https://h:443/",
                            "ftp://h:21/", "ws://h:80", "wss://h:443"}) {
    auto u = parse(input);
    ASSERT_TRUE(u.has_value()) << input << ": " << u.error();
    EXPECT_FALSE(u->port.has_value()) << input;
  }
  EXPECT_EQ(parse("http://h:65535/")->port, 65535);
  EXPECT_EQ(parse("https://h:80/")->port, 80);

  // Two at signs: the first one becomes part of the user name.
  auto twice = parse("http://a@b@host/");
  ASSERT_TRUE(twice.has_value()) << twice.error();
  EXPECT_EQ(twice->username, "a%40b");
  EXPECT_EQ(twice->host, "host");
}

// Parsing what a parse produced gives the same host and path back: a check of the serialisers
// (IPv4, IPv6, punycode) against the parsers, over generated input.
TEST(Url, ReparsingTheSerialisedFormIsStable) {
  // Mixes special schemes (http, file, ws) with a non-special one (s3), so both host grammars get
  // exercised.
  const std::vector<std::string> schemes = {"http", "file", "s3", "ws"};
  const std::vector<std::string> pieces = {
      "a",    "B",    ".",   "..", "%2e", "/", "\\", "[", "]",   ":",        "::",
      "1",    "0x1f", "255", "@",  "?",   "#", " ",  "%", "%41", "\xC3\xA9", "\xE2\x98\x83",
      "xn--", "-",    "~",   "'",  "{",   "0", "09"};
  // A fixed-seed linear congruential generator, so the 20,000 inputs are the same on every run.
  // next keeps bits 16 to 30 of the state, giving values from 0 to 32767.
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7FFF;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input = schemes[next() % schemes.size()] + "://";
    const int n = static_cast<int>(next() % 10);
    for (int k = 0; k < n; ++k) input += pieces[next() % pieces.size()];
    auto first = parse(input);
    // Inputs that fail to parse or have no host are not checked, because only a host can be
    // reassembled behind "//".
    if (!first || !first->host) continue;
    ++parsed;
    // Only scheme, host and path are rebuilt, leaving out user name, password, port, query and
    // fragment. The serialised host must parse back to itself, whether bracketed IPv6, dotted IPv4
    // or punycode.
    const std::string again = first->scheme + "://" + *first->host + first->path;
    auto second = parse(again);
    ASSERT_TRUE(second.has_value()) << input << " -> " << again << ": " << second.error();
    EXPECT_EQ(second->host, first->host) << input << " -> " << again;
    EXPECT_EQ(second->path, first->path) << input << " -> " << again;
  }
  // Requires more than 1000 of the generated inputs to have produced a host, so the round-trip
  // check cannot pass by skipping nearly everything.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace quenrith::url
