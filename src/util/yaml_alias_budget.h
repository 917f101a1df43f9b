#pragma once
// Bounded alias expansion for YAML input.
//
// An alias lets a few bytes stand for a whole earlier node, so a small
// document can stand for an enormous tree ("billion laughs"). YamlAliasBudget
// is a YAML event handler that counts the nodes a document stands for with
// every alias expanded, and stops the parse as soon as the count passes the
// limit, before anything is built from it. An alias to a node that is still
// open (one that would contain itself) is refused too.
//
// Use: run a YAML::Parser over the text with HandleNextDocument(budget), then
// load or convert the text in a second pass. The budget reports by throwing
// YAML::ParserException with the position of the offending alias, so it must
// run inside the caller's try block. The count accumulates over all documents
// handled with one budget; anchors are per document.

#include <yaml-cpp/eventhandler.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orbika::util {

class YamlAliasBudget : public YAML::EventHandler {
 public:
  explicit YamlAliasBudget(uint64_t max_expanded_nodes) : max_(max_expanded_nodes) {}

  // Whether some alias of the current (or last) document refers to `anchor`.
  // A converter that must copy anchored nodes only needs to keep these.
  bool Referenced(YAML::anchor_t anchor) const { return referenced_.count(anchor) != 0; }

  // Also refuses a document that starts where the one before started: the
  // parser does not move on from text it cannot start a node with.
  void OnDocumentStart(const YAML::Mark& mark) override;
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { Leaf(mark, anchor); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    Leaf(mark, anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override;
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  void Add(const YAML::Mark& mark, uint64_t n);
  void Leaf(const YAML::Mark& mark, YAML::anchor_t anchor);
  void Open(const YAML::Mark& mark, YAML::anchor_t anchor);
  void Close();

  uint64_t max_;
  uint64_t total_ = 0;
  int last_document_start_ = -1;
  // Open containers: the count when each was opened, and its anchor.
  std::vector<std::pair<uint64_t, YAML::anchor_t>> open_;
  // Expanded size of every completed anchored node.
  std::unordered_map<YAML::anchor_t, uint64_t> sizes_;
  std::unordered_set<YAML::anchor_t> referenced_;
};

}  // namespace orbika::util
