/*
 * Pins four decisions as tables: whether to disable DMA-BUF rendering and compositing, and which
 * malloc tunables and JIT warm-up value to set. The inputs are passed in as plain values, with
 * nullopt for an unset one. Each loop streams the row's input into the check, so a failure shows
 * which row broke.
 */
#include <gtest/gtest.h>

#include "quor/lib/guards.hpp"

using quor::lib::decide_jit_warmup;
using quor::lib::decide_malloc_tunables;
using quor::lib::decide_renderer_guards;
using quor::lib::GuardInput;

TEST(RendererGuards, DmabufTable) {
  struct Case {
    bool set;
    std::optional<std::string> allow;
    bool node;
    bool expect_disable;
  };
  // The opt-in words are matched unevenly: TRUE passes in capitals, while Yes is refused although
  // yes passes. With a render node even an explicit no does not disable DMA-BUF.
  const Case cases[] = {
      {true, std::nullopt, false, false},     // a value the user set (also empty) is kept
      {false, std::nullopt, false, true},     // no node, no opt-in
      {false, std::string(" yes "), false, false},
      {false, std::string("\u00a0true\u2003"), false, false},  // Unicode white space trims too
      {false, std::string("Yes"), false, true},
      {false, std::string("on"), false, true},
      {false, std::string("2"), false, true},
      {false, std::string("TRUE"), false, false},
      {false, std::nullopt, true, false},     // a render node: never set
      {false, std::string("no"), true, false},
  };
  for (const auto& c : cases) {
    // A fresh input for each row keeps one row's values out of the next.
    GuardInput in;
    in.dmabuf_renderer_set = c.set;
    in.allow_dmabuf = c.allow;
    in.render_node_available = c.node;
    EXPECT_EQ(decide_renderer_guards(in).disable_dmabuf, c.expect_disable) << c.allow.value_or("<unset>");
  }
}

TEST(RendererGuards, CompositingTable) {
  struct Case {
    bool set;
    std::optional<std::string> value;
    bool expect_disable;
  };
  // Only the exact text 1 keeps compositing on here. Unlike the DMA-BUF opt-in it is not trimmed,
  // so " 1" still disables it.
  const Case cases[] = {
      {false, std::string("1"), false},
      {false, std::string(" 1"), true},
      {false, std::string("true"), true},
      {false, std::nullopt, true},
      {true, std::nullopt, false},
      {true, std::string("0"), false},
  };
  for (const auto& c : cases) {
    GuardInput in;
    in.compositing_mode_set = c.set;
    in.compositing = c.value;
    EXPECT_EQ(decide_renderer_guards(in).disable_compositing, c.expect_disable) << c.value.value_or("<unset>");
  }
}

TEST(MallocTunables, Table) {
  struct Case {
    std::optional<std::string> current;
    std::optional<std::string> expect;
  };
  // An expected nullopt means there is nothing to set. The threshold is in bytes: 4 * 1024 * 1024
  // = 4194304. Tunables are joined with a colon, so ours can follow the user's.
  const Case cases[] = {
      {std::nullopt, std::string("glibc.malloc.mmap_threshold=4194304")},
      {std::string(""), std::string("glibc.malloc.mmap_threshold=4194304")},
      // the user's other tunables stay, ours follows
      {std::string("glibc.malloc.arena_max=2"),
       std::string("glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=4194304")},
      // the user's own threshold wins
      {std::string("glibc.malloc.mmap_threshold=65536"), std::nullopt},
      {std::string("glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=0"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_malloc_tunables(c.current), c.expect) << c.current.value_or("<unset>");
  }
}

TEST(JitWarmup, Table) {
  struct Case {
    std::optional<std::string> current;
    std::optional<std::string> expect;
  };
  // As above, nullopt means the user's value is left alone.
  const Case cases[] = {
      {std::nullopt, std::string("5000")},
      // a blank value is no value: the engine would ignore it and warm up at its own 500
      {std::string(""), std::string("5000")},
      {std::string("  "), std::string("5000")},
      // the user's own warm-up wins
      {std::string("100"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_jit_warmup(c.current), c.expect) << c.current.value_or("<unset>");
  }
}
