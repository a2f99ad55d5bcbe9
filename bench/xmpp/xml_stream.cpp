/*
 * Turns the bytes of an XMPP stream into queued events and writes elements back as XML. feed hands
 * the bytes to expat in slices; expat calls the static handlers of State, which build the current
 * stanza as a tree and queue it once its end tag is seen, and next takes events out in order.
 * Limits are checked both in the handlers and after each slice. The first failure is stored in
 * State and stays until restart, which begins a new stream with the same limits.
 */
#include "xml_stream.hpp"

#include <expat.h>

#include <algorithm>
#include <cstdint>

namespace kc::bench::xmpp {

// The result is a view into name, so it lasts no longer than the element does.
std::string_view Element::local_name() const {
  std::string_view full = name;
  auto colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// Keys are compared as written, prefix included, and the first match wins. The view points into
// this element's storage.
std::optional<std::string_view> Element::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

// A missing attribute and one with an empty value look the same here; attribute tells them apart.
std::string_view Element::attribute_or_empty(std::string_view key) const { return attribute(key).value_or(""); }

// The namespace is compared with the child's own xmlns attribute; one inherited from a parent is
// not looked up. The pointer refers into children and is invalid once that vector changes.
const Element* Element::child(std::string_view local, std::string_view xmlns) const {
  for (const auto& c : children) {
    if (c.local_name() == local && (xmlns.empty() || c.attribute_or_empty("xmlns") == xmlns)) return &c;
  }
  return nullptr;
}

// One pass over the input, so the ampersands it adds are not escaped again. Both kinds of quotes
// are replaced, which makes the result fit attribute values as well as text.
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Text is written before the children, because an Element does not record where its text stood
// among them. Children are written by recursion.
std::string to_xml(const Element& element) {
  std::string out = "<" + element.name;
  for (const auto& [k, v] : element.attributes) out += " " + k + "='" + escape_xml(v) + "'";
  if (element.children.empty() && element.text.empty()) return out + "/>";
  out += ">" + escape_xml(element.text);
  for (const auto& c : element.children) out += to_xml(c);
  return out + "</" + element.name + ">";
}

namespace {
// Bytes handed to expat at once, so that a size limit is checked at least this often.
constexpr std::size_t FEED_SLICE = 64 * 1024;
}  // namespace

// What the expat handlers share. depth is 0 before the stream's tag, 1 between stanzas and 2 or
// more inside one; while a stanza is read, open holds depth - 1 pointers.
struct XmlStreamReader::State {
  XmlLimits limits;
  XML_Parser parser = nullptr;
  std::deque<XmlEvent> events;
  std::optional<Failure> failure;
  std::size_t depth = 0;       // open elements, the stream's own included
  Element stanza;              // the stanza being read (depth >= 2)
  std::vector<Element*> open;  // its open elements, innermost last
  std::uint64_t fed = 0;       // bytes given to this parser
  std::uint64_t boundary = 0;  // where the last stanza, the stream's tag or white space between them ended

  static State& of(void* data) { return *static_cast<State*>(data); }

  // The first reason is kept, since expat may still deliver a callback after being stopped.
  // XML_FALSE makes the stop final: the running XML_Parse then returns an error.
  void stop(Failure why) {
    if (!failure) failure = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
  // The end of the construct expat is reporting.
  std::uint64_t here_end() const {
    // Index is where the current construct starts and count its length: 20 bytes at offset 100 end
    // at 120.
    return static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser)) +
           static_cast<std::uint64_t>(XML_GetCurrentByteCount(parser));
  }
  void check_size(std::uint64_t end) {
    // A size equal to the limit passes: with a boundary of 500 and a limit of 1048576, an end of
    // 1049076 is accepted and 1049077 is not.
    if (end - boundary > limits.max_stanza_bytes) {
      stop(fail(Fault::Invalid, "stanza larger than " + std::to_string(limits.max_stanza_bytes) + " bytes"));
    }
  }

  // The stream's tag is reported at once, since its end comes only with the end of the stream;
  // deeper elements are collected into a stanza. Exceptions are caught because they must not pass
  // through expat's C code.
  static void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    State& s = of(data);
    try {
      Element element;
      element.name = name;
      // expat gives names and values in turn, ended by a null pointer.
      for (int i = 0; atts[i] != nullptr; i += 2) element.attributes.emplace_back(atts[i], atts[i + 1]);
      if (s.depth == 0) {
        s.events.push_back({XmlEvent::Kind::StreamOpened, std::move(element)});
        // With max_depth 32, a stanza may have 32 levels counting itself: the 33rd would open at
        // depth 33, where 33 - 1 reaches the limit.
        s.boundary = s.here_end();
      } else if (s.depth - 1 >= s.limits.max_depth) {
        s.stop(fail(Fault::Invalid, "stanza nested deeper than " + std::to_string(s.limits.max_depth)));
        return;
      } else if (s.depth == 1) {
        s.stanza = std::move(element);
        s.open.assign(1, &s.stanza);
      } else {
        // Adding a child may move its siblings in memory, but those are closed by then; open
        // points at ancestors, whose own vectors do not grow meanwhile.
        Element* parent = s.open.back();
        parent->children.push_back(std::move(element));
        s.open.push_back(&parent->children.back());
      }
      ++s.depth;
    } catch (...) {
      s.stop(fail(Fault::Unavailable, "out of memory reading a stanza"));
    }
  }

  static void on_end(void* data, const XML_Char*) {
    State& s = of(data);
    try {
      --s.depth;
      if (s.depth == 0) {
        s.events.push_back({XmlEvent::Kind::StreamClosed, {}});
      } else if (s.depth == 1) {
        std::uint64_t end = s.here_end();
        // Checked before queueing, so a stanza over the limit is not delivered.
        s.check_size(end);
        if (s.failure) return;
        s.boundary = end;
        s.open.clear();
        s.events.push_back({XmlEvent::Kind::Stanza, std::move(s.stanza)});
        // A moved-from element has no promised content, so the next stanza starts from a new one.
        s.stanza = Element{};
      } else {
        s.open.pop_back();
      }
    } catch (...) {
      s.stop(fail(Fault::Unavailable, "out of memory reading a stanza"));
    }
  }

  // expat may split one text into several calls and does not end it with a zero, hence append with
  // a length. Between stanzas, text just moves the boundary, so a long idle period of white space
  // does not add up to the size limit.
  static void on_text(void* data, const XML_Char* text, int length) {
    State& s = of(data);
    try {
      if (s.depth >= 2) {
        s.open.back()->text.append(text, static_cast<std::size_t>(length));
      } else if (s.depth == 1) {
        s.boundary = s.here_end();  // white space between stanzas
      }
    } catch (...) {
      s.stop(fail(Fault::Unavailable, "out of memory reading a stanza"));
    }
  }

  // XMPP streams carry no document type, entities, comments or processing instructions.
  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    of(data).stop(fail(Fault::Invalid, "a document type declaration in the stream"));
  }
  static void on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                        const XML_Char*, const XML_Char*) {
    of(data).stop(fail(Fault::Invalid, "an entity declaration in the stream"));
  }
  static void on_comment(void* data, const XML_Char*) { of(data).stop(fail(Fault::Invalid, "a comment in the stream")); }
  static void on_instruction(void* data, const XML_Char*, const XML_Char*) {
    of(data).stop(fail(Fault::Invalid, "a processing instruction in the stream"));
  }

  // Needed after creation and after each reset, because XML_ParserReset drops the handlers and the
  // user data. Byte offsets start again at 0 too, so fed and boundary must go with them.
  void install() {
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &State::on_start, &State::on_end);
    XML_SetCharacterDataHandler(parser, &State::on_text);
    XML_SetStartDoctypeDeclHandler(parser, &State::on_doctype);
    XML_SetEntityDeclHandler(parser, &State::on_entity);
    XML_SetCommentHandler(parser, &State::on_comment);
    XML_SetProcessingInstructionHandler(parser, &State::on_instruction);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    events.clear();
    failure.reset();
    depth = 0;
    stanza = Element{};
    open.clear();
    fed = 0;
    boundary = 0;
  }
};

XmlStreamReader::XmlStreamReader(XmlLimits limits) : state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->parser = XML_ParserCreate("UTF-8");
  // Without a parser the stored failure makes feed return before it touches expat, and restart
  // does nothing.
  if (state_->parser == nullptr) {
    state_->failure = fail(Fault::Unavailable, "no memory for an XML parser");
    return;
  }
  state_->install();
}

XmlStreamReader::~XmlStreamReader() {
  if (state_->parser != nullptr) XML_ParserFree(state_->parser);
}

// Also discards queued events and a stored failure, so events still wanted must be taken with next
// beforehand.
void XmlStreamReader::restart() {
  if (state_->parser == nullptr) return;
  XML_ParserReset(state_->parser, "UTF-8");
  state_->install();
}

// Events finished before a failure stay in the queue and can still be read with next. The parser
// is not told that input is final, so a stream that breaks off is no error here.
Status XmlStreamReader::feed(std::string_view bytes) {
  State& s = *state_;
  while (!s.failure && !bytes.empty()) {
    std::string_view slice = bytes.substr(0, std::min(bytes.size(), FEED_SLICE));
    bytes.remove_prefix(slice.size());
    s.fed += slice.size();
    if (XML_Parse(s.parser, slice.data(), static_cast<int>(slice.size()), XML_FALSE) == XML_STATUS_ERROR) {
      // When a handler stopped the parser, its reason is already stored and says more than expat's
      // abort error.
      if (!s.failure) {
        s.failure = fail(Fault::Invalid, std::string("malformed XML: ") + XML_ErrorString(XML_GetErrorCode(s.parser)) +
                                             " at line " + std::to_string(XML_GetCurrentLineNumber(s.parser)));
      }
      break;
    }
    // A stanza not finished yet counts too.
    if (s.depth >= 1) s.check_size(s.fed);
  }
  if (s.failure) return *s.failure;
  return Status{};
}

std::optional<XmlEvent> XmlStreamReader::next() {
  if (state_->events.empty()) return std::nullopt;
  XmlEvent event = std::move(state_->events.front());
  state_->events.pop_front();
  return event;
}

}  // namespace kc::bench::xmpp
