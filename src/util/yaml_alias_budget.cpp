#include "util/yaml_alias_budget.h"

#include <fmt/format.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>

namespace orbika::util {

void YamlAliasBudget::OnDocumentStart(const YAML::Mark& mark) {
  // For text it cannot start a node with (a "," where a node should begin)
  // the parser hands out an empty document again and again without moving on.
  if (last_document_start_ == mark.pos) throw YAML::ParserException(mark, "did not find expected node content");
  last_document_start_ = mark.pos;
  // The parser numbers anchors afresh in every document.
  open_.clear();
  sizes_.clear();
  referenced_.clear();
}

void YamlAliasBudget::OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) {
  auto it = sizes_.find(anchor);
  if (it == sizes_.end()) throw YAML::ParserException(mark, "alias refers to a node that contains it");
  referenced_.insert(anchor);
  Add(mark, it->second);
}

void YamlAliasBudget::Add(const YAML::Mark& mark, uint64_t n) {
  total_ += n;
  if (total_ > max_) {
    throw YAML::ParserException(mark, fmt::format("document expands to more than {} nodes through aliases", max_));
  }
}

void YamlAliasBudget::Leaf(const YAML::Mark& mark, YAML::anchor_t anchor) {
  Add(mark, 1);
  if (anchor != YAML::NullAnchor) sizes_[anchor] = 1;
}

void YamlAliasBudget::Open(const YAML::Mark& mark, YAML::anchor_t anchor) {
  open_.push_back({total_, anchor});
  Add(mark, 1);
}

void YamlAliasBudget::Close() {
  if (open_.empty()) return;
  const auto [start, anchor] = open_.back();
  open_.pop_back();
  if (anchor != YAML::NullAnchor) sizes_[anchor] = total_ - start;
}

}  // namespace orbika::util
