#include "companions/url_key.hpp"

#include "companions/url_categories.hpp"
#include "support/testing.hpp"

namespace {

using Keys = std::vector<std::string>;

TEST(URLKey, SpellingsThatMeanTheSameHaveOneKeyAndOthersTheirOwn) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Example.COM.", "example.com"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"r3---sn-x_y.example", "r3---sn-x_y.example"},
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0::1", "[2001:db8::1]"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"HTTP://Example.com", "http://example.com/"},
      {"http://user:pass@example.com:080/#top", "http://example.com/"},
      {"https://example.com:80/a/./b/../c?", "https://example.com:80/a/c?"},
      {"http://example.com/%7euser/%c3%a9?Q=%2f", "http://example.com/~user/%C3%A9?Q=%2F"},
      {"http://example.com//a/", "http://example.com//a/"},
      {"http://b%C3%BCcher.example/", "http://xn--bcher-kva.example/"},
      {"http://0xC0.0.513/", "http://192.0.2.1/"},
      {"http://[2001:DB8::0001]:8080/x", "http://[2001:db8::1]:8080/x"},
      {"", {}},
      {"two words", {}},
      {"example..com", {}},
      {"300.1.2.3", {}},
      {"[192.0.2.1]", {}},
      {"example.com:80", {}},
      {"example.com/path", {}},
      {"//example.com/", {}},
      {"mailto:someone@example.com", {}},
      {"file:///etc/passwd", {}},
      {"http://exa mple.com/", {}},
      {"http://https%3A%2F%2Fgood.example%2F/", {}},
      {"http://h%FF/", {}},
      {"http://h/" + std::string(kMaximumURLKeyLength, 'x'), {}},
      {std::string(254, 'a'), {}},
  };
  for (const auto& [text, key] : cases) {
    EXPECT_EQ(urlKey(text), key) << text;
    EXPECT_EQ(key ? urlKey(*key) : key, key) << "a key is its own key";
  }
}

TEST(URLKey, ALookupGoesFromTheURLToItsHostAndTheDomainsAbove) {
  const std::pair<std::string, Keys> cases[] = {
      {"http://A.b.Example/x#y", {"http://a.b.example/x", "a.b.example", "b.example", "example"}},
      {"//b.example/", {"b.example", "example"}},
      {"b.example", {"b.example", "example"}},
      {"http://x!.b.example/", {"http://x!.b.example/", "x!.b.example", "b.example", "example"}},
      {"http://..b/", {"http://..b/", "..b", ".b", "b"}},
      {"http://10.1.2.3/", {"http://10.1.2.3/", "10.1.2.3"}},
      {"http://[::1]/", {"http://[::1]/", "[::1]"}},
      {"https://b.example/" + std::string(1 << 20, 'x'), {"b.example", "example"}},
      {"relative/path", {}},
      {std::string("http://h/\0", 10), {}},
  };
  for (const auto& [text, keys] : cases) EXPECT_EQ(urlLookupKeys(text), keys) << text.substr(0, 40);
}

TEST(URLCategories, AreReadAsTheyAreWritten) {
  const auto categories = categoriesFromText("  adult games=0 news=1 adult=0 ");
  ASSERT_TRUE(categories);
  EXPECT_EQ(textFromCategories(*categories), "adult=0 games=0 news");
  std::string many;
  for (std::size_t i = 0; i <= kMaximumCategories; ++i) many += " c" + std::to_string(i);
  for (const std::string& text :
       {std::string("a=2"), std::string("=1"), std::string("a,b"), std::string(65, 'a'), many})
    EXPECT_FALSE(categoriesFromText(text)) << text;
}

}  // namespace
