#pragma once
// The small XML reader for what a gateway sends: device descriptions and SOAP answers. One
// pass, pure. No document type declarations and nothing external; attributes are checked and
// dropped, namespace prefixes dropped. Every refusal is a fixed lower-case detail text that
// the callers wrap as an invalid reply.
//
//   limit                       value
//   open elements at a time     24
//   elements in a document      2048
//   text of one element         4096 bytes
//   entity reference name       10 bytes: lt gt amp quot apos, #digits, #xhex
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vemo::portmap {

inline constexpr std::size_t max_xml_depth = 24;
inline constexpr std::size_t max_xml_elements = 2048;
inline constexpr std::size_t max_xml_text = 4096;

struct XmlElement {
    std::string name;                  // local name: after the last ":" of the tag name
    std::vector<XmlElement> children;  // in document order
    std::string text;                  // character data and CDATA directly inside, not trimmed
};

// A fixed detail text of a refusal; it always points at a string literal.
using XmlDetail = std::string_view;

// The text must already be known to be UTF-8.
Result<XmlElement, XmlDetail> parse_xml(std::string_view text);

// The first element of the list with exactly that local name.
const XmlElement* xml_child(std::span<const XmlElement> elements, std::string_view name);

// Every element at or below the list with that local name, an element before its children.
std::vector<const XmlElement*> xml_descendants(std::span<const XmlElement> elements, std::string_view name);

// The trimmed text of the first child named "errorCode".
std::optional<std::string> fault_error_code(std::span<const XmlElement> children);

// (local name, trimmed text) of each child, in order.
std::vector<std::pair<std::string, std::string>> soap_out_arguments(std::span<const XmlElement> children);

}  // namespace vemo::portmap
