#include "tools/rabbitmq/router.hpp"

#include <gtest/gtest.h>

#include "tools/rabbitmq/server.hpp"

namespace tools::rabbitmq {
namespace {

// Each handler appends its name, so the order of a Route result is visible.
struct Recorder {
  std::string seen;
  ControllerFunc Handler(const std::string& name) {
    return [this, name](DeliveryContext&) { seen += name + ";"; };
  }
};

TEST(TopicRouterEngine, MatchesWordsLikeTheBroker) {
  struct Case {
    std::vector<std::string> patterns;
    std::string key;
    std::string want;  // the handlers run, in order
  } cases[] = {
      {{"a.*"}, "a.b", "a.*;"},
      {{"a.*"}, "a", ""},
      {{"a.*"}, "a.b.c", ""},
      {{"a.#"}, "a", "a.#;"},
      {{"a.#"}, "a.b", "a.#;"},
      {{"a.#"}, "a.b.c", "a.#;"},
      {{"#"}, "x.y.z", "#;"},
      {{"#"}, "", "#;"},
      {{"a.b", "a.*"}, "a.b", "a.*;a.b;"},
      {{"a.#.c"}, "a.c", "a.#.c;"},
      {{"a.#.c"}, "a.x.y.c", "a.#.c;"},
      {{"a.#.c"}, "a.x.y", ""},
      {{"*.b", "a.*", "#"}, "a.b", "#;*.b;a.*;"},
      {{"a"}, "b", ""},
      {{""}, "", ";"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    TopicRouterEngine engine;
    for (const auto& p : c.patterns) engine.AddBinding(p, {rec.Handler(p)});
    amqp::Delivery d;
    DeliveryContext dc(Context(), d, nullptr, engine.Route(c.key), NopLogger());
    dc.Next();
    EXPECT_EQ(rec.seen, c.want) << "key '" << c.key << "'";
  }
}

TEST(TopicRouterEngine, LaterIdenticalPatternReplacesHandlers) {
  Recorder rec;
  TopicRouterEngine engine;
  engine.AddBinding("a.b", {rec.Handler("first")});
  engine.AddBinding("a.b", {rec.Handler("second"), rec.Handler("third")});
  amqp::Delivery d;
  DeliveryContext dc(Context(), d, nullptr, engine.Route("a.b"), NopLogger());
  dc.Next();
  EXPECT_EQ(rec.seen, "second;third;");
}

TEST(DeliveryContext, HandlerChainWithNextAndNack) {
  std::string seen;
  std::vector<ControllerFunc> chain = {
      [&](DeliveryContext& dc) {
        seen += "outer-in;";
        dc.Next();  // runs the rest first
        seen += "outer-out;";
      },
      [&](DeliveryContext&) { seen += "second;"; },
      [&](DeliveryContext&) { seen += "third;"; },
  };
  amqp::Delivery d;
  DeliveryContext dc(Context(), d, nullptr, chain, NopLogger());
  dc.Next();
  EXPECT_EQ(seen, "outer-in;second;third;outer-out;");

  // A handler that nacks ends the chain. A delivery that did not come from a
  // channel cannot be rejected, so mark it by hand as a successful Nack would.
  seen.clear();
  std::vector<ControllerFunc> nacking = {
      [&](DeliveryContext& c) {
        seen += "nack;";
        c.Nacked = true;
      },
      [&](DeliveryContext&) { seen += "never;"; },
  };
  DeliveryContext dc2(Context(), d, nullptr, nacking, NopLogger());
  dc2.Next();
  EXPECT_EQ(seen, "nack;");
}

TEST(DeliveryContext, AckAndNackStateRules) {
  amqp::Delivery d;  // not from a channel
  DeliveryContext dc(Context(), d, nullptr, {}, NopLogger());
  EXPECT_FALSE(dc.Ack());  // "delivery not initialized"
  EXPECT_FALSE(dc.Acked);
  EXPECT_EQ(d.Ack(false).What(), "delivery not initialized");

  dc.Acked = true;
  EXPECT_TRUE(dc.Ack());                          // already acked: true, nothing sent
  EXPECT_FALSE(dc.Nack(false, Error::New("x")));  // acked: refused
  dc.Acked = false;
  dc.Nacked = true;
  EXPECT_FALSE(dc.Ack());
  EXPECT_FALSE(dc.Nack(false, Error::New("x")));  // already nacked
}

TEST(Router, GroupsKeepOrderAndOptions) {
  Router r;
  auto& g1 = r.Group({"q1"}, {"x1", "topic"}, {}, {"c1"});
  auto& g2 = r.Group({"q2"}, {"x2", "topic"}, {5, 0}, {"c2"}, {GroupWithWorkers(3)});
  g1.Route("a.*", [](DeliveryContext&) {}).Route("b.#", [](DeliveryContext&) {});
  ASSERT_EQ(r.Groups().size(), 2u);
  EXPECT_EQ(r.Groups()[0].get(), &g1);
  EXPECT_EQ(g1.Workers(), 1);
  EXPECT_EQ(g2.Workers(), 3);
  EXPECT_EQ(g1.Bindings(), (std::vector<std::string>{"a.*", "b.#"}));
  EXPECT_EQ(g2.Qos().PrefetchCount, 5);
}

}  // namespace
}  // namespace tools::rabbitmq
