#include <gtest/gtest.h>

#include <string>

#include "platform/debug.hpp"
#include "platform/http/error.hpp"
#include "platform/http/message.hpp"
#include "platform/http/url.hpp"

namespace {

using platform::http::HttpError;

TEST(RedactUrl, RemovesTheTokenItemAndPasswords) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://node.example/?token=SECRET", "https://node.example/"},
      {"https://node.example/rpc?token=SECRET&a=1", "https://node.example/rpc?a=1"},
      {"https://node.example/?a=1&token=SECRET", "https://node.example/?a=1"},
      {"https://node.example/?a=1&token=SECRET&b=2", "https://node.example/?a=1&b=2"},
      // A URL that had a query before "?token=" was appended to it.
      {"https://node.example/?a=1?token=SECRET", "https://node.example/?a=1"},
      {"https://node.example/?token=SECRET#frag", "https://node.example/#frag"},
      {"https://node.example/?token=A&token=B", "https://node.example/"},
      {"https://node.example/?mytoken=kept&token=", "https://node.example/?mytoken=kept"},
      {"https://user:pw@node.example:8899/?token=SECRET", "https://user@node.example:8899/"},
      {"amqp://guest:guest@127.0.0.1:5672/%2f", "amqp://guest@127.0.0.1:5672/%2f"},
      {"https://node.example/a@b", "https://node.example/a@b"},
      {"not a url ?token=SECRET", "not a url "},
      {"https://node.example/", "https://node.example/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::http::redact_url(c.url), c.shown) << c.url;
  }
}

TEST(WithToken, AppendsAPercentEncodedItem) {
  EXPECT_EQ(platform::http::with_token("https://h/", "abc"), "https://h/?token=abc");
  EXPECT_EQ(platform::http::with_token("https://h/?", "abc"), "https://h/?token=abc");
  EXPECT_EQ(platform::http::with_token("https://h/?a=1", "abc"), "https://h/?a=1&token=abc");
  EXPECT_EQ(platform::http::with_token("https://h/#f", "a b"), "https://h/?token=a%20b#f");
  EXPECT_EQ(platform::http::with_token("https://h/", "a&b=c#d+e/~_.-"), "https://h/?token=a%26b%3Dc%23d%2Be%2F~_.-");
  // Whatever the token holds, the redacted form shows none of it.
  EXPECT_EQ(platform::http::redact_url(platform::http::with_token("https://h/?a=1", "x&token=y#z")), "https://h/?a=1");
}

TEST(ScrubSecrets, CleansForeignTexts) {
  const std::string url = "https://u:PASSWORD@h/?token=TOKEN%2BONE";
  EXPECT_EQ(platform::http::scrub_secrets("failed: " + url + " (TOKEN+ONE, TOKEN%2BONE, PASSWORD)", url),
            "failed: https://u@h/ (***, ***, ***)");
  // Parts of the URL quoted on their own.
  EXPECT_EQ(platform::http::scrub_secrets("GET /?a=1&token=TOKEN%2BONE HTTP/1.1, login u:PASSWORD@h", url),
            "GET /?a=1&token=*** HTTP/1.1, login u:***@h");
}

TEST(ScrubSecrets, ShortSecretsGoOnlyWhereTheyStandInTheUrl) {
  // With the token "a" every "a" of the text became "***".
  const std::string url = "http://127.0.0.1:9/?token=a";
  const std::string refused = "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
  EXPECT_EQ(platform::http::scrub_secrets(refused, url), refused);
  EXPECT_EQ(HttpError::make(HttpError::Kind::Request, url, refused).to_string(),
            "error sending request for url (http://127.0.0.1:9/): " + refused);
  EXPECT_EQ(platform::http::scrub_secrets("at http://127.0.0.1:9/?token=a: no route; retrying ?token=a&x=1", url),
            "at http://127.0.0.1:9/: no route; retrying ?token=***&x=1");

  const std::string with_password = "http://user:pw@127.0.0.1:9/";
  EXPECT_EQ(platform::http::scrub_secrets("pw: user:pw@127.0.0.1 refused", with_password),
            "pw: user:***@127.0.0.1 refused");
  // Seven bytes are still short, eight are scrubbed everywhere.
  EXPECT_EQ(platform::http::scrub_secrets("a 1234567 b", "http://h/?token=1234567"), "a 1234567 b");
  EXPECT_EQ(platform::http::scrub_secrets("a 12345678 b", "http://h/?token=12345678"), "a *** b");
}

TEST(ScrubSecrets, NeverSearchesWhatItWrote) {
  // Secrets made of '*' (and repeated ones) must not be found again inside the "***" written for
  // another: rescanning tripled the text once per token item.
  std::string url = "https://h/?a=1";
  for (int i = 0; i < 8; ++i) url += "&token=*";
  url += "&token=**";
  const std::string text = "* and ** and ***";
  EXPECT_LE(platform::http::scrub_secrets(text, url).size(), 3 * text.size());
}

TEST(HttpErrorText, DescriptionUrlAndCause) {
  const std::string url = "http://127.0.0.1:9/?token=SECRET";
  struct Case {
    HttpError error;
    const char* text;
  };
  const Case cases[] = {
      {HttpError::status(429, url), "HTTP status client error (429 Too Many Requests) for url (http://127.0.0.1:9/)"},
      {HttpError::status(404, url), "HTTP status client error (404 Not Found) for url (http://127.0.0.1:9/)"},
      {HttpError::status(503, url), "HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:9/)"},
      {HttpError::status(304, url), "HTTP status server error (304 Not Modified) for url (http://127.0.0.1:9/)"},
      {HttpError::status(499, url),
       "HTTP status client error (499 <unknown status code>) for url (http://127.0.0.1:9/)"},
      {HttpError::make(HttpError::Kind::Request, url, "Couldn't connect to server"),
       "error sending request for url (http://127.0.0.1:9/): Couldn't connect to server"},
      {HttpError::make(HttpError::Kind::Body, url, std::nullopt),
       "request or response body error for url (http://127.0.0.1:9/)"},
      {HttpError::make(HttpError::Kind::Decode, std::nullopt, "expected value"),
       "error decoding response body: expected value"},
      {HttpError::make(HttpError::Kind::Builder, std::nullopt, std::nullopt), "builder error"},
      {HttpError::make(HttpError::Kind::Redirect, url, std::nullopt),
       "error following redirect for url (http://127.0.0.1:9/)"},
      {HttpError::make(HttpError::Kind::Upgrade, std::nullopt, std::nullopt), "error upgrading connection"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.to_error().text(), c.text);
  }
}

TEST(HttpErrorText, DebugFormsHideTheToken) {
  const std::string url = "http://127.0.0.1:9/?token=SECRET";
  EXPECT_EQ(platform::debug(HttpError::status(429, url)),
            "HttpError { kind: Status(429), url: Some(\"http://127.0.0.1:9/\"), cause: None }");
  EXPECT_EQ(platform::debug(HttpError::make(HttpError::Kind::Request, url, "cannot reach " + url)),
            "HttpError { kind: Request, url: Some(\"http://127.0.0.1:9/\"), cause: Some(\"cannot reach "
            "http://127.0.0.1:9/\") }");

  platform::http::Response response;
  response.url = url;
  response.status = 429;
  response.headers = {{"retry-after", "3"}, {"x-note", "a \"b\""}};
  response.body = "SECRET body is not shown";
  EXPECT_EQ(platform::debug(response),
            "Response { url: \"http://127.0.0.1:9/\", status: 429, headers: {\"retry-after\": \"3\", \"x-note\": "
            "\"a \\\"b\\\"\"} }");
}

}  // namespace
