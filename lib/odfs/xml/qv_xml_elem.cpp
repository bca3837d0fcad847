// Element tree of a parsed request, its look-ups and its text form.
#include "odfs/xml/qv_xml_elem.h"

#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

// Holds a tree of XML elements and writes it back as XML. An element built with a parent puts
// itself on that parent's child list and is freed with the parent. take_child moves a child to a
// second list, where look-ups and output no longer see it but the parent still owns it. Short text
// sits in the object's raw bytes and longer text in a malloc block; the tag byte tells which, so
// readers go through size() and data(). Deleting and writing walk the tree with explicit stacks.
QvXmlElemText::~QvXmlElemText()
{
    if (on_heap())
        std::free(heap_data());
}

char *QvXmlElemText::heap_data() const
{
    char *p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
}

// Overwrites the pointer, the 32-bit size and the tag together, so an inline text must be copied
// out of raw_ first, as append does.
void QvXmlElemText::set_heap(char *data, size_t size)
{
    uint32_t n = static_cast<uint32_t>(size);
    std::memcpy(raw_, &data, sizeof data);
    std::memcpy(raw_ + sizeof data, &n, sizeof n);
    raw_[kTag] = 0;
}

size_t QvXmlElemText::size() const
{
    if (!on_heap())
        return raw_[kTag] & 0x7F;
    uint32_t n;
    std::memcpy(&n, raw_ + sizeof(char *), sizeof n);
    return n;
}

const char *QvXmlElemText::data() const
{
    return on_heap() ? heap_data() : reinterpret_cast<const char *>(raw_);
}

// The block size for a text of `size` bytes: the size is all a heap text
// records, so its capacity follows from it.
static size_t text_capacity(size_t size)
{
    // Doubles from 32: 32 bytes give 32, 33 give 64, 70 give 128. append uses this both to
    // allocate and to work out how large an existing block is, so the two must agree.
    size_t cap = 32;
    while (cap < size)
        cap *= 2;
    return cap;
}

void QvXmlElemText::append(const char *s, size_t n)
{
    if (n == 0)
        return;
    const size_t old = size();
    // Subtracting keeps the check itself from overflowing. set_heap stores the size in 32 bits and
    // would cut off a larger one.
    if (n > UINT32_MAX - old)
        throw std::length_error("element text past 4 GiB");
    const size_t total = old + n;
    if (!on_heap() && total <= kInline) {
        std::memcpy(raw_ + old, s, n);
        raw_[kTag] = static_cast<unsigned char>(kInlineFlag | total);
        return;
    }
    char *p;
    if (!on_heap()) {
        p = static_cast<char *>(std::malloc(text_capacity(total)));
        if (!p)
            throw std::bad_alloc();
        std::memcpy(p, raw_, old);
    } else {
        p = heap_data();
        // Growing from 40 to 60 bytes stays in the 64-byte block; growing to 70 needs 128. If
        // realloc fails, raw_ still holds the old pointer and size, so the text is unchanged.
        if (text_capacity(total) > text_capacity(old)) {
            p = static_cast<char *>(std::realloc(p, text_capacity(total)));
            if (!p)
                throw std::bad_alloc();
        }
    }
    std::memcpy(p + old, s, n);
    set_heap(p, total);
}

QvXmlElem::QvXmlElem(const std::string &name, QvXmlDoc *document, QvXmlElem *parent)
    : name_(nullptr), document_(document), parent_(parent)
{
    // Only the last sibling is compared, so a run of equal names shares one counted Name: siblings
    // a, a, b, a use three.
    Name *shared = nullptr;
    if (parent && parent->children_ && !parent->children_->empty() &&
        parent->children_->back()->name_->text == name)
        shared = parent->children_->back()->name_;
    if (shared) {
        parent->children_->push_back(this);
        name_ = shared;
        name_->users++;
        return;
    }
    // Held by own until the push_back has succeeded: if that throws, this object's destructor does
    // not run, and own frees the name.
    std::unique_ptr<Name> own(new Name{name, 1});
    if (parent) {
        if (!parent->children_)
            parent->children_ = new std::vector<QvXmlElem *>();
        parent->children_->push_back(this);
    }
    name_ = own.release();
}

// Without children this returns one shared empty vector, so callers can loop without a null check.
// A reference to it does not show children added later.
const std::vector<QvXmlElem *> &QvXmlElem::get_children() const
{
    static const std::vector<QvXmlElem *> none;
    return children_ ? *children_ : none;
}

QvXmlElem::Extra &QvXmlElem::extra()
{
    if (!extra_)
        extra_ = new Extra();
    return *extra_;
}

const std::vector<QvXmlAttr *> &QvXmlElem::get_attributes() const
{
    static const std::vector<QvXmlAttr *> none;
    return extra_ ? extra_->attributes : none;
}

// Names are not checked for duplicates: a repeated one is appended, and find_attribute keeps
// returning the first.
void QvXmlElem::add_attribute(std::string name, std::string value)
{
    std::unique_ptr<QvXmlAttr> attribute(new QvXmlAttr(std::move(name), std::move(value)));
    extra().attributes.push_back(attribute.get());
    attribute.release();
}

static void unlink(std::vector<QvXmlElem *> *list, QvXmlElem *e)
{
    if (!list)
        return;
    auto it = std::find(list->begin(), list->end(), e);
    if (it != list->end())
        list->erase(it);
}

// Moves the element's children and taken children onto `work` and leaves
// the element without any.
static void detach_all(std::vector<QvXmlElem *> *&children, std::vector<QvXmlElem *> *taken,
                       std::vector<QvXmlElem *> &work)
{
    if (children) {
        work.insert(work.end(), children->begin(), children->end());
        delete children;
        children = nullptr;
    }
    if (taken) {
        work.insert(work.end(), taken->begin(), taken->end());
        taken->clear();
    }
}

QvXmlElem::~QvXmlElem()
{
    // The element may stand on either of the parent's lists, and unlink ignores a list that lacks
    // it.
    if (parent_) {
        unlink(parent_->children_, this);
        if (parent_->extra_)
            unlink(&parent_->extra_->taken, this);
    }
    // The subtree is deleted without recursion: a request nested deep
    // enough would otherwise exhaust the worker's stack. Each element is
    // detached and emptied before its delete, so that delete has nothing to
    // walk.
    std::vector<QvXmlElem *> work;
    detach_all(children_, extra_ ? &extra_->taken : nullptr, work);
    while (!work.empty()) {
        QvXmlElem *e = work.back();
        work.pop_back();
        detach_all(e->children_, e->extra_ ? &e->extra_->taken : nullptr, work);
        // The parent may already be gone: with A holding B, A is deleted before B is popped, and
        // B's destructor would follow a dangling pointer to unlink itself.
        e->parent_ = nullptr;
        delete e;
    }
    if (extra_) {
        for (QvXmlAttr *a : extra_->attributes)
            delete a;
        delete extra_;
    }
    if (--name_->users == 0)
        delete name_;
}

// Each call takes the first remaining match. With children x, y, x, two calls for x return the
// first and then the last, and a third returns null. The caller must not delete the result to free
// it, as it still belongs to this element.
QvXmlElem *QvXmlElem::take_child(const std::string &name)
{
    if (!children_)
        return nullptr;
    for (auto it = children_->begin(); it != children_->end(); ++it) {
        if ((*it)->name_->text == name) {
            QvXmlElem *child = *it;
            // Added before the erase: a failed allocation loses nothing.
            extra().taken.push_back(child);
            children_->erase(it);
            return child;
        }
    }
    return nullptr;
}

QvXmlAttr *QvXmlElem::find_attribute(const std::string &name) const
{
    for (QvXmlAttr *a : get_attributes())
        if (a->name == name)
            return a;
    return nullptr;
}

// An absent attribute and an empty one both give an empty string; find_attribute tells them apart.
std::string QvXmlElem::get_attribute(const std::string &name) const
{
    QvXmlAttr *a = find_attribute(name);
    return a ? a->value : std::string();
}

bool QvXmlElem::operator==(const QvXmlElem &other) const
{
    return name_->text == other.name_->text && text_.size() == other.text_.size() &&
           std::memcmp(text_.data(), other.text_.data(), text_.size()) == 0 &&
           get_children() == other.get_children() && get_attributes() == other.get_attributes();
}

// Replaces every `from` by `to`, resuming after each replacement so that
// what was inserted is never scanned again.
static void replace_all(std::string &s, char from, const char *to)
{
    if (s.find(from) == std::string::npos)
        return;
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (c == from)
            out += to;
        else
            out += c;
    }
    s = std::move(out);
}

std::string QvXmlElem::get_escaped_text() const
{
    std::string s = text_.str();
    // The ampersand goes first, or it would escape the entities added by the other two: "<" would
    // become "&lt;" and then "&amp;lt;".
    replace_all(s, '&', "&amp;");
    replace_all(s, '>', "&gt;");
    replace_all(s, '<', "&lt;");
    return s;
}

// A null element, a missing child and a child without text all give an empty string. The child is
// taken, so the next call reads the next one of that name.
std::string qv_xml_get_child_text(QvXmlElem *element, const std::string &name)
{
    QvXmlElem *child = element ? element->take_child(name) : nullptr;
    return child ? child->get_text() : std::string();
}

bool qv_xml_has_child(QvXmlElem *element, const std::string &name)
{
    return element && element->take_child(name) != nullptr;
}

static void write_start(std::ostream &out, const QvXmlElem *e)
{
    out << '<' << e->get_name();
    for (const QvXmlAttr *a : e->get_attributes()) {
        out << ' ' << a->name;
        if (!a->value.empty())
            out << "=\"" << a->value << '"';
    }
    if (e->get_text().empty() && e->get_children().empty()) {
        out << "/>";
        return;
    }
    out << '>';
    if (!e->get_text().empty())
        out << e->get_escaped_text();
}

void qv_xml_write_element(std::ostream &out, const QvXmlElem *element)
{
    if (!element)
        return;
    // Depth-first with an explicit stack (element, next child), for the
    // same reason as the destructor.
    std::vector<std::pair<const QvXmlElem *, size_t>> stack;
    write_start(out, element);
    stack.emplace_back(element, 0);
    while (!stack.empty()) {
        auto &top = stack.back();
        const QvXmlElem *e = top.first;
        // Must stay the same test as in write_start, which has already closed such an element;
        // otherwise an end tag would be missing or written twice.
        if (e->get_text().empty() && e->get_children().empty()) {
            stack.pop_back(); // written whole as "<name .../>"
            continue;
        }
        if (top.second < e->get_children().size()) {
            // The index advances before emplace_back, which may move the stack's storage and leave
            // top dangling. For a holding an empty b, this yields "<a>", "<b/>" and then "</a>".
            const QvXmlElem *child = e->get_children()[top.second++];
            write_start(out, child);
            stack.emplace_back(child, 0);
            continue;
        }
        out << "</" << e->get_name() << '>';
        stack.pop_back();
    }
}
