// Element tree of a parsed client request: elements with their qualified
// names, their text (whitespace between children included) and their
// attributes in the order the parser reported them.
#ifndef ODFS_XML_QV_XML_ELEM_H
#define ODFS_XML_QV_XML_ELEM_H

#include <stddef.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

class QvXmlDoc;

class QvXmlAttr {
public:
    QvXmlAttr(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}
    bool operator==(const QvXmlAttr &other) const
    {
        return name == other.name && value == other.value;
    }
    bool operator!=(const QvXmlAttr &other) const { return !(*this == other); }

    std::string name;
    std::string value;
};

// The text of an element in 16 bytes: up to 15 bytes in place, a longer
// text in one heap block that grows in powers of two. Most elements of a
// request carry a short text or none.
class QvXmlElemText {
public:
    QvXmlElemText() { raw_[kTag] = kInlineFlag; }
    QvXmlElemText(const QvXmlElemText &) = delete;
    QvXmlElemText &operator=(const QvXmlElemText &) = delete;
    ~QvXmlElemText();

    size_t size() const;
    bool empty() const { return size() == 0; }
    const char *data() const;
    // Throws std::bad_alloc, or std::length_error past 4 GiB.
    void append(const char *s, size_t n);
    std::string str() const { return std::string(data(), size()); }

private:
    static const size_t kInline = 15;
    static const size_t kTag = 15;
    static const unsigned char kInlineFlag = 0x80;
    bool on_heap() const { return raw_[kTag] == 0; }
    char *heap_data() const;
    void set_heap(char *data, size_t size);

    // In place: the bytes, then kInlineFlag | size in raw_[kTag].
    // On the heap: the block's address, its size (32 bits), raw_[kTag] 0.
    unsigned char raw_[16];
};

class QvXmlElem {
public:
    // A new element with empty text; appended to the parent's children when
    // a parent is given.
    QvXmlElem(const std::string &name, QvXmlDoc *document, QvXmlElem *parent);
    QvXmlElem(const QvXmlElem &) = delete;
    QvXmlElem &operator=(const QvXmlElem &) = delete;

    // Takes the texts over (a parsed value may be large).
    void add_attribute(std::string name, std::string value);
    // Unlinks the element from its parent, then deletes its attributes and
    // its whole subtree (children and taken children).
    ~QvXmlElem();

    std::string get_name() const { return name_->text; }
    std::string get_text() const { return text_.str(); }
    void append_text(const std::string &s) { text_.append(s.data(), s.size()); }
    void append_text(const char *s, size_t n) { text_.append(s, n); }
    QvXmlDoc *get_document() const { return document_; }
    QvXmlElem *get_parent() const { return parent_; }
    bool is_root() const { return parent_ == nullptr; }
    const std::vector<QvXmlElem *> &get_children() const;
    const std::vector<QvXmlAttr *> &get_attributes() const;

    // Moves the first child named exactly `name` to the taken children and
    // returns it; null when there is none. The element keeps owning it.
    QvXmlElem *take_child(const std::string &name);
    // Value of the first attribute named `name`; empty when there is none.
    std::string get_attribute(const std::string &name) const;
    QvXmlAttr *find_attribute(const std::string &name) const;
    bool has_attribute(const std::string &name) const { return find_attribute(name) != nullptr; }

    // Equal names and texts, and the same child and attribute objects in
    // the same order.
    bool operator==(const QvXmlElem &other) const;
    bool operator!=(const QvXmlElem &other) const { return !(*this == other); }

    // The text with "&", ">" and "<" replaced by their entities.
    std::string get_escaped_text() const;

private:
    // A name shared by siblings that carry the same one: a request listing
    // millions of items names them once, not once per item.
    struct Name {
        std::string text;
        size_t users;
    };
    // What most elements of a request never have, allocated on first use so
    // that a bare element stays small.
    struct Extra {
        std::vector<QvXmlElem *> taken;
        std::vector<QvXmlAttr *> attributes;
    };
    Extra &extra();

    Name *name_;
    QvXmlElemText text_;
    QvXmlDoc *document_;
    QvXmlElem *parent_;
    // Allocated with the first child: most elements of a request are leaves.
    std::vector<QvXmlElem *> *children_ = nullptr;
    Extra *extra_ = nullptr;
};

// take_child(name), then that child's text; empty when there is no such child.
std::string qv_xml_get_child_text(QvXmlElem *element, const std::string &name);
// Whether take_child(name) found a child (the child is consumed).
bool qv_xml_has_child(QvXmlElem *element, const std::string &name);
// Writes the element and its subtree as XML text: no declaration, no
// indentation; text escaped, attribute values as they are.
void qv_xml_write_element(std::ostream &stream, const QvXmlElem *element);

#endif
