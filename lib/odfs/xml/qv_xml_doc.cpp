// Documents: the tree a request parses into, and the DOM builder and
// serialiser of replies.
#include "odfs/xml/qv_xml_doc.h"

#include <cstdio>
#include <cstring>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/util/XMLException.hpp>

#include "odfs/xml/qv_xml_elem.h"
#include "qv_xml_text.h"

// Holds two independent structures in one class. The request side is a tree of QvXmlElem, grown by
// add_child and climbed by up. The reply side is a Xerces DOM: create_document must come first,
// then the element, attribute and text calls work at dom_current_, and serialize writes the result
// out. Reply methods that can fail return a status, 0 for success, and turn DOM exceptions into
// one.
XERCES_CPP_NAMESPACE_USE

QvXmlDoc::QvXmlDoc() = default;

QvXmlDoc::~QvXmlDoc()
{
    release_dom();
    delete root_;
}

// Xerces DOM objects are freed with release(), not delete. The pointers are cleared so that a
// repeated call does nothing, which create_document and the destructor rely on. dom_current_
// belongs to the document and goes with it.
void QvXmlDoc::release_dom()
{
    if (serializer_) {
        serializer_->release();
        serializer_ = nullptr;
    }
    if (dom_document_) {
        dom_document_->release();
        dom_document_ = nullptr;
    }
    dom_current_ = nullptr;
}

QvXmlElem *QvXmlDoc::add_child(const std::string &name)
{
    QvXmlElem *parent = current_;
    // A second top-level element cannot come from a well-formed document;
    // should one arrive it goes under the root rather than be lost.
    if (!parent && root_)
        parent = root_;
    QvXmlElem *e = create_elem(name, parent);
    // The new element becomes current, so elements added before the matching up() go beneath it.
    current_ = e;
    if (!root_)
        root_ = e;
    return e;
}

void QvXmlDoc::up()
{
    // Leaving the root makes current_ null while root_ stays set, which is how the SAX handler
    // recognises text outside the root.
    if (current_)
        current_ = current_->get_parent();
}

QvXmlElem *QvXmlDoc::create_elem(const std::string &name, QvXmlElem *parent)
{
    return new QvXmlElem(name, this, parent);
}

int QvXmlDoc::create_document(const std::string &root_name)
{
    qv_xml_initialize();
    // Drops any earlier reply, so the same object can build another.
    release_dom();
    static const XMLCh core[] = {u'c', u'o', u'r', u'e', 0};
    dom_impl_ = DOMImplementationRegistry::getDOMImplementation(core);
    if (!dom_impl_)
        return QV_XML_ST_NO_DOM_IMPL;
    qv_xml_u16string name;
    if (!qv_xml_utf8_to_xmlch(root_name.data(), root_name.size(), name))
        return QV_XML_ST_BAD_TEXT;
    try {
        dom_document_ = dom_impl_->createDocument(nullptr, name.c_str(), nullptr);
        serializer_ = dom_impl_->createLSSerializer();
        serializer_->getDomConfig()->setParameter(XMLUni::fgDOMWRTDiscardDefaultContent, true);
        // Building starts inside the root, so the first start_element adds a child of it.
        dom_current_ = dom_document_->getDocumentElement();
    } catch (const DOMException &) {
        // A failure may come after the document was made but before the serializer was; releasing
        // both leaves no half-built reply behind, and later calls report an error.
        release_dom();
        return QV_XML_ST_DOM_ERROR;
    }
    return 0;
}

int QvXmlDoc::start_element(const std::string &name)
{
    if (!dom_current_)
        return QV_XML_ST_DOM_ERROR;
    qv_xml_u16string n;
    if (!qv_xml_utf8_to_xmlch(name.data(), name.size(), n))
        return QV_XML_ST_BAD_TEXT;
    try {
        DOMElement *e = dom_document_->createElement(n.c_str());
        dom_current_->appendChild(e);
        // Moved only after the append has succeeded. A failed start_element leaves the position as
        // it was and must not be paired with end_element, which would close the parent.
        dom_current_ = e;
    } catch (const DOMException &) {
        return QV_XML_ST_DOM_ERROR;
    }
    return 0;
}

void QvXmlDoc::end_element()
{
    // The root's parent is the document node, not an element: stay there.
    if (dom_current_) {
        DOMNode *parent = dom_current_->getParentNode();
        if (parent && parent->getNodeType() == DOMNode::ELEMENT_NODE)
            dom_current_ = static_cast<DOMElement *>(parent);
    }
}

int QvXmlDoc::set_attribute(const std::string &name, const std::string &value)
{
    if (!dom_current_)
        return QV_XML_ST_DOM_ERROR;
    qv_xml_u16string n, v;
    // Both strings are converted before the DOM is touched, so bad text changes nothing. Setting a
    // name again replaces its value.
    if (!qv_xml_utf8_to_xmlch(name.data(), name.size(), n) ||
        !qv_xml_utf8_to_xmlch(value.data(), value.size(), v))
        return QV_XML_ST_BAD_TEXT;
    try {
        dom_current_->setAttribute(n.c_str(), v.c_str());
    } catch (const DOMException &) {
        return QV_XML_ST_DOM_ERROR;
    }
    return 0;
}

int QvXmlDoc::set_attribute_int(const std::string &name, int value)
{
    // Ample for an int, whose longest 32-bit form, -2147483648, takes 11 characters and the
    // terminator.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d", value);
    return set_attribute(name, buf);
}

int QvXmlDoc::add_text(const std::string &text)
{
    if (!dom_current_)
        return QV_XML_ST_DOM_ERROR;
    qv_xml_u16string t;
    if (!qv_xml_utf8_to_xmlch(text.data(), text.size(), t))
        return QV_XML_ST_BAD_TEXT;
    try {
        // Each call appends another text node, so earlier text stays. Markup characters are passed
        // as they are, because the serializer escapes them.
        dom_current_->appendChild(dom_document_->createTextNode(t.c_str()));
    } catch (const DOMException &) {
        return QV_XML_ST_DOM_ERROR;
    }
    return 0;
}

int QvXmlDoc::add_text_element(const std::string &name, const std::string &text)
{
    int status = start_element(name);
    if (status != 0)
        return status;
    status = add_text(text);
    // Runs even if add_text failed, so that the position returns to the parent; the empty element
    // then stays in the document.
    end_element();
    return status;
}

int QvXmlDoc::serialize(std::string &out)
{
    // Cleared first, so a failed call leaves out empty rather than holding an older reply.
    out.clear();
    if (!dom_document_ || !serializer_)
        return QV_XML_ST_DOM_ERROR;
    // 1023 is only the starting capacity; the buffer grows as the serializer writes.
    MemBufFormatTarget target(1023);
    DOMLSOutput *output = dom_impl_->createLSOutput();
    output->setByteStream(&target);
    bool written = false;
    try {
        written = serializer_->write(dom_document_, output);
    } catch (const DOMLSException &) {
    } catch (const DOMException &) {
    } catch (const XMLException &) {
    }
    output->release();
    if (!written)
        return QV_XML_ST_DOM_ERROR;
    const char *bytes = reinterpret_cast<const char *>(target.getRawBuffer());
    size_t len = target.getLen();
    // The text ends before the first zero byte, if there is one: 10 bytes with a zero at index 7
    // give 7.
    const void *nul = std::memchr(bytes, 0, len);
    if (nul)
        len = static_cast<size_t>(static_cast<const char *>(nul) - bytes);
    // Copied because the buffer belongs to target and is gone when this method returns.
    out.assign(bytes, len);
    return 0;
}
