#include "platform/url.hpp"

#include "support/testing.hpp"

namespace {

TEST(URL, KeepsItsSpellingAndKnowsItsHost) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"relative/path", std::nullopt},
      {"data:text/plain;base64,QQ==", std::nullopt},
      {"a@b:c", std::nullopt},
      {"//net/path", "net"},
      {"file:///a/./b/../c", ""},
      {"HTTP://Example.COM/A/../b?x=1&y=/?#f?", "Example.COM"},
      {"https://user:pass@host.example:8443/p", "host.example"},
      {"http://[::1]:80/p", "::1"},
      {"http://[fe80::1%25eth0]/p", "fe80::1%25eth0"},
      {"http://u@[no.address]/p", "no.address"},
  };
  for (const auto& [text, host] : cases) {
    const std::optional<URL> url = URL::create(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->absoluteString(), text);
    EXPECT_EQ(url->host(), host) << text;
  }
}

TEST(URL, WhatIsNoneIsRefused) {
  for (const std::string_view text :
       {"http://h/a b", "http://example.com/é", "http://h/p%", "%zz", "http://h:abc", "http://h/#a#b",
        "http://h/?u=http://[x", "1a:b", ":x", "http://h/\"", "http://h/\\", "http://h/{|}", "http://h/\x7f",
        "http://[::1", "http://[::1]x/", "http://a[::1]/p", "http://a@b@c/", "http://[::1%25z z]/"})
    EXPECT_FALSE(URL::create(text)) << text;
  EXPECT_FALSE(URL::create(std::string_view("http://h/\0x", 11)));
}

TEST(URL, APathBecomesAFileURLThatIsValid) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a b/./../é;?#%[x]", "file:///a%20b/./../%C3%A9%3B%3F%23%25%5Bx%5D"},
      {"/!$&'()*+,-.:=@_~//x//", "file:///!$&'()*+,-.:=@_~//x"},
      {"/\xff\n\"", "file:///%FF%0A%22"},
      {"/", "file:///"},
  };
  for (const auto& [path, text] : cases) {
    const URL url = URL::fileURLWithPath(path);
    EXPECT_EQ(url.absoluteString(), text);
    const std::optional<URL> parsed = URL::create(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->host(), url.host());
  }
  EXPECT_EQ(URL::fileURLWithPath("x y").absoluteString(),
            URL::fileURLWithPath(std::filesystem::current_path().string() + "/x y").absoluteString());
}

}  // namespace
