// Request parse plus reply build of one client operation: the wrapper
// (SAX2 into the element tree, fields taken by name, DOM builder and
// serialiser, UTF-8 at the edge) against Xerces-C used directly with a plain
// DOM parser, the fields read by walking the DOM and the same reply built
// and serialised. Both construct a new parser per request, as the agent does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLString.hpp>

#include "odfs/xml/qv_xml_doc.h"
#include "odfs/xml/qv_xml_elem.h"
#include "odfs/xml/qv_xml_parser.h"

XERCES_CPP_NAMESPACE_USE

namespace {

// Sets the size of both messages: the request carries this many Rule elements, and each reply
// repeats them as the same number of VobTag elements.
const int rule_count = 24;

// Both benchmarks parse this one text, so their times and reply sizes can be compared. The
// indentation and newlines matter too: they reach the parser as whitespace between the elements.
std::string request_text()
{
    std::string r = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SetConfigSpec version=\"3\">\n"
                    "  <ViewUuid>5b1c2f9e.4d0a11e8.9a3c.00:50:56:a1:22:33</ViewUuid>\n"
                    "  <Server online=\"TRUE\">\n    <URL>https://server.example:8443/tarn</URL>\n"
                    "    <User>builder</User>\n  </Server>\n  <ElemRules>\n";
    // The accented letter is written as its two UTF-8 bytes, so each rule needs real transcoding.
    // The second escape ends at '<' because that is not a hex digit; a letter from a to f placed
    // there would be read as part of it.
    for (int i = 0; i < rule_count; i++)
        r += "    <Rule>element \\vob" + std::to_string(i) +
             "\\src\\... .../feature_" + std::to_string(i) + "/LATEST -mkbranch caf\xC3\xA9</Rule>\n";
    r += "  </ElemRules>\n  <Force>TRUE</Force>\n</SetConfigSpec>\n";
    return r;
}

// Holds copies, not pointers into a parsed tree, so the reply can be built without regard to who
// owns the request.
struct Fields {
    std::string view, url, force;
    std::vector<std::string> rules;
};

void build_reply_wrapper(const Fields &f, std::string &out)
{
    QvXmlDoc reply;
    reply.create_document("SetConfigSpecReply");
    reply.set_attribute_int("status-code", 0);
    reply.add_text_element("StatusMessage", "Config spec set for " + f.view);
    reply.start_element("VobTags");
    for (const std::string &r : f.rules)
        reply.add_text_element("VobTag", r);
    reply.end_element();
    reply.serialize(out);
}

// The request text is built once outside the loop; parser, tree, fields and reply are made anew in
// each iteration and so are all timed.
void BM_Wrapper(benchmark::State &state)
{
    const std::string text = request_text();
    size_t bytes = 0;
    for (auto _ : state) {
        QvXmlParser parser;
        std::unique_ptr<QvXmlDoc> doc = parser.parse_string(text);
        QvXmlElem *root = doc->get_root();
        Fields f;
        f.view = qv_xml_get_child_text(root, "ViewUuid");
        QvXmlElem *server = root->take_child("Server");
        f.url = qv_xml_get_child_text(server, "URL");
        QvXmlElem *rules = root->take_child("ElemRules");
        // The loop asks for the same name until it gets null, so it relies on take_child yielding
        // a further Rule at each call.
        while (QvXmlElem *r = rules->take_child("Rule"))
            f.rules.push_back(r->get_text());
        f.force = qv_xml_get_child_text(root, "Force");
        std::string out;
        build_reply_wrapper(f, out);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    // The size comes from the last iteration, which stands for all of them because the input never
    // changes.
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Wrapper);

// The transcoder object owns the converted buffer and frees it on return, so the bytes are copied
// out with their explicit length.
std::string to_utf8(const XMLCh *s)
{
    TranscodeToStr t(s, "UTF-8");
    return std::string(reinterpret_cast<const char *>(t.str()), t.length());
}

// Looks at direct children only and takes the first with this tag name. A missing element gives an
// empty string, the same as an element without text.
std::string child_text(DOMElement *parent, const XMLCh *name)
{
    for (DOMElement *e = parent->getFirstElementChild(); e; e = e->getNextElementSibling())
        if (XMLString::equals(e->getTagName(), name))
            return to_utf8(e->getTextContent());
    return "";
}

DOMElement *child(DOMElement *parent, const XMLCh *name)
{
    for (DOMElement *e = parent->getFirstElementChild(); e; e = e->getNextElementSibling())
        if (XMLString::equals(e->getTagName(), name))
            return e;
    return nullptr;
}

// The document owns both nodes, so nothing is freed here; releasing the document does that. The
// text node copies its string, so the transcoder may go out of scope.
void add_text_element(DOMDocument *doc, DOMElement *parent, const XMLCh *name,
                      const std::string &text)
{
    DOMElement *e = doc->createElement(name);
    TranscodeFromStr t(reinterpret_cast<const XMLByte *>(text.data()), text.size(), "UTF-8");
    e->appendChild(doc->createTextNode(t.str()));
    parent->appendChild(e);
}

void BM_XercesDirect(benchmark::State &state)
{
    // Xerces must be initialised before any other call to it. The benchmark library may enter this
    // function several times, and repeated initialisation is allowed.
    XMLPlatformUtils::Initialize();
    const std::string text = request_text();
    DOMImplementation *impl = DOMImplementationRegistry::getDOMImplementation(u"core");
    size_t bytes = 0;
    for (auto _ : state) {
        XercesDOMParser parser;
        // With validation, namespaces and schema off, the parser just builds the tree. Elements
        // made without namespaces have no local name, which is why the lookups compare getTagName.
        parser.setValidationScheme(XercesDOMParser::Val_Never);
        parser.setDoNamespaces(false);
        parser.setDoSchema(false);
        parser.setCreateEntityReferenceNodes(false);
        // The source refers to the text without copying or adopting it, so the string has to
        // outlive the parse.
        MemBufInputSource src(reinterpret_cast<const XMLByte *>(text.data()), text.size(),
                              "fakeId");
        parser.parse(src);
        // The parser owns this document. Everything needed is copied into the fields while the
        // parser is still alive.
        DOMElement *root = parser.getDocument()->getDocumentElement();
        Fields f;
        f.view = child_text(root, u"ViewUuid");
        f.url = child_text(child(root, u"Server"), u"URL");
        // Takes each child element of ElemRules without checking its name; the request has nothing
        // but Rule elements there, so the list matches the wrapper's.
        for (DOMElement *r = child(root, u"ElemRules")->getFirstElementChild(); r;
             r = r->getNextElementSibling())
            f.rules.push_back(to_utf8(r->getTextContent()));
        f.force = child_text(root, u"Force");

        // Creating the document also creates its root element from the given name, so the root is
        // fetched below and not appended.
        DOMDocument *doc = impl->createDocument(nullptr, u"SetConfigSpecReply", nullptr);
        DOMLSSerializer *ser = impl->createLSSerializer();
        ser->getDomConfig()->setParameter(XMLUni::fgDOMWRTDiscardDefaultContent, true);
        DOMElement *reply = doc->getDocumentElement();
        reply->setAttribute(u"status-code", u"0");
        add_text_element(doc, reply, u"StatusMessage",
                         "Config spec set for " + f.view);
        DOMElement *tags = doc->createElement(u"VobTags");
        reply->appendChild(tags);
        for (const std::string &r : f.rules)
            add_text_element(doc, tags, u"VobTag", r);
        // The number is only the starting capacity; the target grows as the serialiser writes.
        MemBufFormatTarget target(1023);
        DOMLSOutput *output = impl->createLSOutput();
        output->setByteStream(&target);
        ser->write(doc, output);
        std::string out(reinterpret_cast<const char *>(target.getRawBuffer()), target.getLen());
        // These three objects belong to the caller and would pile up with each iteration if not
        // released. The reply has already been copied out of the target.
        output->release();
        ser->release();
        doc->release();
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_XercesDirect);

} // namespace

BENCHMARK_MAIN();
