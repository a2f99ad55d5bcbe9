#pragma once
// A streaming reader of an XMPP stream on expat: the stream's opening tag, each
// complete depth-1 child (a stanza) as a small element tree, and the stream's
// end. Bounded: stanza size and depth have limits; DOCTYPE, entities, comments
// and processing instructions are refused. Any byte sequence gives a value.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xmpp_result.hpp"

namespace kc::bench::xmpp {

struct Element {
  std::string name;  // qualified, as written: "message", "stream:features"
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Element> children;
  std::string text;  // character data directly inside, concatenated

  // The name without its prefix: "features" for "stream:features".
  std::string_view local_name() const;
  // The attribute's value, or nullopt.
  std::optional<std::string_view> attribute(std::string_view key) const;
  // The attribute's value, or "" when missing.
  std::string_view attribute_or_empty(std::string_view key) const;
  // The first child with this local name (and namespace, when given), or nullptr.
  const Element* child(std::string_view local, std::string_view xmlns = {}) const;
};

// Text and attribute values written into XML.
std::string escape_xml(std::string_view text);
// The element written out as XML (for logs and the tests' scripted peer).
std::string to_xml(const Element& element);

struct XmlLimits {
  std::size_t max_stanza_bytes = 1 << 20;  // bytes of one stanza, or between two
  std::size_t max_depth = 32;              // nesting inside a stanza
};

struct XmlEvent {
  enum class Kind { StreamOpened, Stanza, StreamClosed };
  Kind kind;
  Element element;  // StreamOpened: the stream's tag without children; Stanza: the stanza
};

class XmlStreamReader {
 public:
  explicit XmlStreamReader(XmlLimits limits = {});
  ~XmlStreamReader();
  XmlStreamReader(const XmlStreamReader&) = delete;
  XmlStreamReader& operator=(const XmlStreamReader&) = delete;

  // Parses more of the stream; finished events are queued. After a failure every
  // further call fails the same way.
  Status feed(std::string_view bytes);
  // The oldest queued event.
  std::optional<XmlEvent> next();
  // A new stream on the same connection (after SASL success): a fresh parser.
  void restart();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kc::bench::xmpp
