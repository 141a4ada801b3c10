/*
 * Checks the exact text returned by the URL helpers and the content sniffer. Tests with several
 * inputs loop over a table of literals, so a change in escaping, key order or slash handling shows
 * as a string mismatch.
 */
#include "tools/remote/urls.hpp"

#include <gtest/gtest.h>

#include "tools/remote/sniff.hpp"

namespace tools::remote {
namespace {

// Callers pass raw paths: the percent sign is itself escaped, so "%2e%2e" becomes "%252e%252e".
TEST(EscapePathTest, KeepsSeparatorsAndEscapesTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"dir/file name.xml", "dir/file%20name.xml"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"%2e%2e", "%252e%252e"},
      {"$&+,:;=@-_.~", "$&+,:;=@-_.~"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {"[x]", "%5Bx%5D"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePath(c.in), c.want) << c.in;
}

TEST(QueryTest, ParsesAndEncodesWithSortedKeys) {
  // The pair with the malformed escape %zz is dropped whole while the others still parse.
  Values v = ParseQuery("b=2&a=x+y&a=%21&bad=%zz&c");
  EXPECT_EQ(v["a"], (std::vector<std::string>{"x y", "!"}));
  EXPECT_EQ(v["c"], (std::vector<std::string>{""}));
  EXPECT_FALSE(v.contains("bad"));
  v["zip"] = {"false"};
  // Keys are sorted but the values of one key keep their order; the bare "c" comes back as "c=".
  EXPECT_EQ(EncodeQuery(v), "a=x+y&a=%21&b=2&c=&zip=false");
}

TEST(CleanPathTest, ResolvesDotsAndSlashes) {
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {"/api/v1/discovery", "file-storage", "/api/v1/discovery/file-storage"},
      {"/api/v1/discovery", "../../x", "/api/x"},
      {"/api/v1/discovery", "a//b/./c/", "/api/v1/discovery/a/b/c"},
      {"/api/v1/discovery", "", "/api/v1/discovery"},
      {"/a", "../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.b;
  EXPECT_EQ(CleanPath(""), ".");
  // A relative path keeps a ".." it cannot resolve, whereas "/a" joined with "../../.." stops at
  // "/".
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
}

TEST(WithPathTest, ReplacesOnlyThePath) {
  struct Case {
    std::string base, path;
    // nullopt keeps the query of base; a value replaces it.
    std::optional<std::string> query;
    std::string want;
  } cases[] = {
      {"http://h:8080/old/path", "api/module/v1/storage/a b", std::nullopt,
       "http://h:8080/api/module/v1/storage/a%20b"},
      {"http://u:p@h/x?k=v#frag", "/api/v1/discovery", std::nullopt, "http://u:p@h/api/v1/discovery?k=v#frag"},
      {"http://h?k=v", "p", std::string("k=v&zip=true"), "http://h/p?k=v&zip=true"},
      {"https://[::1]:9", "", std::nullopt, "https://[::1]:9"},
  };
  for (const auto& c : cases) {
    auto got = WithPath(c.base, c.path, c.query);
    // Ends the test before *got would dereference an empty optional.
    ASSERT_TRUE(got) << c.base;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(WithPath("http://bad host/", "x"));
}

TEST(ParseURLTest, SplitsTheParts) {
  auto u = ParseURL("HTTP://Example.COM:8080/a%20b?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, "8080");
  // The path is stored decoded, the query as written.
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->raw_query, "x=1");
  auto v6 = ParseURL("http://[::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_FALSE(ParseURL("no scheme"));
}

TEST(DetectContentTypeTest, GuessesFromLeadingBytes) {
  // The binary row passes its length, 5, because a plain literal would end at the NUL; it is split
  // after \x00 because "cd" would be read as more hex digits.
  struct Case {
    std::string data, want;
  } cases[] = {
      {R"({"relative_static_path":"a"})", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"  <?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"<html><body>", "text/html; charset=utf-8"},
      {"PK\x03\x04rest", "application/zip"},
      {std::string("ab\x00" "cd", 5), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

}  // namespace
}  // namespace tools::remote
