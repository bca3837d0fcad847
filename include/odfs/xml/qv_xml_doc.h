// XML documents of the agent: the element tree a request parses into (read
// side) and the DOM builder of replies with its serialiser (write side).
// Text crosses this interface as UTF-8.
#ifndef ODFS_XML_QV_XML_DOC_H
#define ODFS_XML_QV_XML_DOC_H

#include <string>

#include <xercesc/util/XercesDefs.hpp>

#include "tbs/tbs_status.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMDocument;
class DOMElement;
class DOMImplementation;
class DOMLSSerializer;
XERCES_CPP_NAMESPACE_END

class QvXmlElem;

// Builder statuses.
#define QV_XML_ST_NO_DOM_IMPL TBS_ST_ENOMEM /* 1062: no DOM implementation */
#define QV_XML_ST_DOM_ERROR TBS_ST_ERROR    /* 1001: the DOM refused a step */
// 1072: a name, value or text that is not valid UTF-8 or holds a character
// XML cannot carry; the reply cannot be encoded.
#define QV_XML_ST_BAD_TEXT TBS_ST_EINVAL

class QvXmlDoc {
public:
    QvXmlDoc();
    QvXmlDoc(const QvXmlDoc &) = delete;
    QvXmlDoc &operator=(const QvXmlDoc &) = delete;
    // Releases the serializer, then the DOM document, then the parsed tree.
    virtual ~QvXmlDoc();

    // Read side.
    QvXmlElem *get_root() const { return root_; }
    bool has_no_root() const { return root_ == nullptr; }
    QvXmlElem *get_current() const { return current_; }
    // A new element under the current one, made current (and the root when
    // the document has none yet).
    virtual QvXmlElem *add_child(const std::string &name);
    // The current element's parent becomes current.
    virtual void up();
    virtual QvXmlElem *create_elem(const std::string &name, QvXmlElem *parent);

    // Write side: 0, QV_XML_ST_NO_DOM_IMPL, QV_XML_ST_DOM_ERROR or
    // QV_XML_ST_BAD_TEXT. The root element is the first current element.
    int create_document(const std::string &root_name);
    int start_element(const std::string &name);
    void end_element();
    int set_attribute(const std::string &name, const std::string &value);
    int set_attribute_int(const std::string &name, int value);
    int add_text(const std::string &text);
    // start_element, add_text, end_element; the current element is the same
    // afterwards. The first failure is returned and the rest skipped.
    int add_text_element(const std::string &name, const std::string &text);
    // The whole document as UTF-8 with an XML declaration.
    int serialize(std::string &out);

private:
    void release_dom();

    QvXmlElem *root_ = nullptr;
    QvXmlElem *current_ = nullptr;
    XERCES_CPP_NAMESPACE::DOMDocument *dom_document_ = nullptr;
    XERCES_CPP_NAMESPACE::DOMImplementation *dom_impl_ = nullptr;
    XERCES_CPP_NAMESPACE::DOMElement *dom_current_ = nullptr;
    XERCES_CPP_NAMESPACE::DOMLSSerializer *serializer_ = nullptr;
};

#endif
