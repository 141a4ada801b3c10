/*
 * Tests that the container builds on demand, shares what it built and reports what it cannot
 * build. Local provider types stand in for real services, with one depending on the other.
 */
#include "tools/di/container.hpp"

#include <gtest/gtest.h>

namespace tools::di {
namespace {

struct A {
  int n;
};
struct B {
  std::shared_ptr<A> a;
};

TEST(Container, BuildsLazilyOnceAndShares) {
  Container c;
  int built_a = 0, built_b = 0;
  ASSERT_FALSE(c.Provide<A>([&](Container&) -> Result<std::shared_ptr<A>> {
    ++built_a;
    return std::make_shared<A>(A{7});
  }));
  ASSERT_FALSE(c.Provide<B>([&](Container& c) -> Result<std::shared_ptr<B>> {
    ++built_b;
    auto a = c.Invoke<A>();
    if (!a) return Fail(a.error());
    return std::make_shared<B>(B{*a});
  }));
  EXPECT_EQ(built_a + built_b, 0);
  // Asking for B makes its provider call Invoke<A> on the same container, in the middle of the
  // outer Invoke.
  auto b = GetFromDI<B>(c);
  EXPECT_EQ(b->a, GetFromDI<A>(c));
  EXPECT_EQ(GetFromDI<B>(c), b);
  EXPECT_EQ(built_a, 1);
  EXPECT_EQ(built_b, 1);
}

TEST(Container, DuplicateMissingAndFailingProviders) {
  Container c;
  ASSERT_FALSE(c.Provide<A>([](Container&) -> Result<std::shared_ptr<A>> { return Fail(Error::New("boom")); }));
  // An Error that tests true means failure: the second registration is refused, though the first
  // provider has not run yet.
  EXPECT_TRUE(c.Provide<A>([](Container&) -> Result<std::shared_ptr<A>> { return std::make_shared<A>(); }));
  EXPECT_THROW(GetFromDI<A>(c), std::runtime_error);
  EXPECT_THROW(GetFromDI<B>(c), std::runtime_error);
}

}  // namespace
}  // namespace tools::di
