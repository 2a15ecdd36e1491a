#include "platform/storage/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quenrith::storage {
namespace {

// A user's secret with characters every encoding changes, and a token and signature of the
// alphabets real ones use.
constexpr std::string_view kSecret = "s3cr/t+v&l ue=\"ü\\";
constexpr std::string_view kToken = "1//0gRefresh-Token_abcdefghijklmnop";
constexpr std::string_view kSignature = "Zm9vYmFyYmF6cXV4LXNpZ25hdHVyZV9wYXJ0LW9mLWp3dA";

SecretRedactor redactor() {
  SecretRedactor r;
  r.add(kSecret, false);
  r.add(kToken, true);
  r.add(kSignature, true);
  return r;
}

TEST(SecretRedactor, FindsSecretsInTheFormsAnEchoTakes) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"as sent", "bad client_secret " + std::string(kSecret) + "!",
       "bad client_secret <redacted>!"},
      {"form body, upper-case hex",
       "client_secret=s3cr%2Ft%2Bv%26l%20ue%3D%22%C3%BC%5C&refresh_token=1%2F%2F0gRefresh-Token_"
       "abcdefghijklmnop",
       "client_secret=<redacted>&refresh_token=<redacted>"},
      {"form body, lower-case hex and + for a space", "s3cr%2ft%2bv%26l+ue%3d%22%c3%bc%5c.",
       "<redacted>."},
      {"JSON string", R"("s3cr\/t+v&l ue=\"\u00fc\\" and "1\/\/0gRefresh-Token_abcdefghijklmnop")",
       R"("<redacted>" and "<redacted>")"},
      {"JSON string of a form body, \\u0025 for each %",
       R"(x=s3cr\u00252Ft\u00252Bv\u002526l\u002520ue\u00253D\u002522\u0025C3\u0025BC\u00255C)",
       "x=<redacted>"},
      {"form body escaped again", "s3cr%252Ft%252Bv%2526l%2520ue%253D%2522%25C3%25BC%255C",
       "<redacted>"},
      {"HTML page", "<p>s3cr&#47;t+v&amp;l ue=&quot;&#xFC;\\</p>", "<p><redacted></p>"},
      {"a surrogate pair",
       [] {
         SecretRedactor r;
         r.add("k\xF0\x9F\x94\x91y", false);
         return r.redact(R"(key k\ud83d\udd11y)");
       }(),
       "key <redacted>"},
      {"a token cut short", "refresh_token=1%2F%2F0gRefresh-Tok...", "refresh_token=<redacted>..."},
      {"the end of a signature", "sig ...LXNpZ25hdHVyZV9wYXJ0LW9mLWp3dA is bad",
       "sig ...<redacted> is bad"},
      {"pieces side by side", std::string(kToken.substr(0, 20)) + std::string(kSignature),
       "<redacted>"},
      {"nothing secret", "invalid_grant: Invalid JWT Signature.",
       "invalid_grant: Invalid JWT Signature."},
      {"a short run of a token is no piece", "Token_abcde", "Token_abcde"},
  };
  const SecretRedactor r = redactor();
  for (const Case& c : cases) {
    // The surrogate case was redacted by its own redactor above.
    const std::string got = c.name == "a surrogate pair" ? c.text : r.redact(c.text);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(SecretRedactor, ASecretWithoutPiecesIsFoundOnlyWhole) {
  // An assertion is added whole: its header and claims are public, so pieces of them stay.
  SecretRedactor r;
  r.add("eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJhIn0.c2ln", false);
  EXPECT_EQ(r.redact("eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJhIn0.c2ln"), "<redacted>");
  EXPECT_EQ(r.redact("header eyJhbGciOiJSUzI1NiJ9"), "header eyJhbGciOiJSUzI1NiJ9");
}

TEST(SecretRedactor, MalformedEscapesAreTextAndNoSecretMeansNoChange) {
  const SecretRedactor r = redactor();
  for (std::string_view text : {"%", "%4", "%zz", "\\", "\\u12", "\\ud800\\u0041", "&#;", "&#x;",
                                "&#99999999;", "&#xD800;", "&unknown;", "\\x"}) {
    EXPECT_EQ(r.redact(text), text);
  }
  EXPECT_EQ(SecretRedactor().redact("anything s3cr/t"), "anything s3cr/t");
  SecretRedactor empty;
  empty.add("", true);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace quenrith::storage
