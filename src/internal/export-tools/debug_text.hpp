#pragma once
// The text of a list or an object inside a row (ValueKind::kComposite): the
// generic debug text that RowDecoder keeps for it, built from the scanner's
// events (json_scanner.hpp). Private to row_decoder.cpp, its only includer,
// and of internal linkage like the scanner.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/text/numfmt.hpp"

namespace internal::export_tools {
namespace {

// Renders a list or an object as its generic debug text: "[a b]" for lists,
// "map[k:v ...]" with keys in byte order (the last of equal keys wins) for
// objects, nested numbers in the short general form.
class DebugSink {
 public:
  void Reset() {
    depth_ = 0;
    Top().out.clear();
    Top().first = true;
  }
  void BeginArray() {
    Frame& f = Push(false);
    f.out = "[";
  }
  void EndArray() {
    std::string text = std::move(Top().out);
    text.push_back(']');
    Pop();
    Scalar(text);
  }
  void BeginObject() { Push(true); }
  void Key(std::string_view k) { Top().key.assign(k); }
  void EndObject() {
    Frame& f = Top();
    auto& m = f.members;
    std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text = "map[";
    bool first = true;
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;  // a later duplicate wins
      if (!first) text.push_back(' ');
      first = false;
      text += m[i].first;
      text.push_back(':');
      text += m[i].second;
    }
    text.push_back(']');
    Pop();
    Scalar(text);
  }
  void String(std::string_view s) { Scalar(s); }
  void Number(double d) {
    num_.clear();
    ::tools::AppendGeneral(num_, d);
    Scalar(num_);
  }
  void Bool(bool b) { Scalar(b ? "true" : "false"); }
  void Null() { Scalar("<nil>"); }
  const std::string& Result() { return Top().out; }

 private:
  struct Frame {
    bool object = false;
    bool first = true;
    std::string out;
    std::string key;
    std::vector<std::pair<std::string, std::string>> members;
  };
  Frame& Top() {
    if (frames_.empty()) frames_.emplace_back();
    return frames_[depth_];
  }
  Frame& Push(bool object) {
    ++depth_;
    if (frames_.size() <= depth_) frames_.resize(depth_ + 1);
    Frame& f = frames_[depth_];
    f.object = object;
    f.first = true;
    f.out.clear();
    f.members.clear();
    return f;
  }
  void Pop() {
    // Deep frames are released so that one deep value does not keep its memory.
    if (depth_ > 64) frames_[depth_] = Frame();
    --depth_;
  }
  void Scalar(std::string_view s) {
    Frame& f = Top();
    if (f.object) {
      f.members.emplace_back(std::move(f.key), std::string(s));
      return;
    }
    if (!f.first) f.out.push_back(' ');
    f.first = false;
    f.out.append(s);
  }

  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::string num_;
};

}  // namespace
}  // namespace internal::export_tools
