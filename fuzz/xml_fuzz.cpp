// libFuzzer target over the restricted XML reader: any text, with the tree's limits checked
// on what it accepts and the lookups run over it; the same text read as a device description
// and as a SOAP answer. Built by scripts/fuzz.
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "common/utf8.hpp"
#include "portmap/igd_wire.hpp"
#include "portmap/xml.hpp"

using namespace vemo;
using namespace vemo::portmap;

using vemo::fuzz::check;

namespace {

std::size_t walk(const XmlElement& e, std::size_t depth) {
    check(depth <= max_xml_depth && e.text.size() <= max_xml_text && !e.name.empty());
    check(e.name.find(':') == std::string::npos);
    std::size_t count = 1;
    for (const auto& c : e.children) count += walk(c, depth + 1);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(text)) return 0;
    const HttpUrl location{"/desc/root.xml?x=1", {192, 168, 1, 1}, 5000};
    if (auto found = read_device_description(text, location)) {
        check(!found->control.path.empty() && found->control.path.front() == '/');
        check(found->control.path.size() <= max_url_length && is_url_path_text(found->control.path));
    }
    for (std::uint16_t status : {200, 500}) {
        auto answer = read_soap_answer("AddPortMapping", status, as_bytes(text));
        if (!answer && !answer.error().code) check(!answer.error().detail.empty());
        if (answer) {
            (void)read_port_mapping_entry(*answer);
            (void)read_external_ip_address(*answer);
        }
    }
    auto root = parse_xml(text);
    if (!root) {
        check(!root.error().empty());
        return 0;
    }
    check(walk(*root, 1) <= max_xml_elements);
    std::span<const XmlElement> top(&*root, 1);
    for (const auto* e : xml_descendants(top, "service")) {
        check(e->name == "service");
        (void)xml_child(e->children, "controlURL");
        (void)fault_error_code(e->children);
        (void)soap_out_arguments(e->children);
    }
    return 0;
}
